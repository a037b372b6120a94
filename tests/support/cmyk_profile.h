// A CMYK output profile made with LittleCMS, for tests and benchmarks: the
// project ships no CMYK profile and Debian has none to install. Its AToB0
// table (CMYK to Lab) is a CLUT sampled from a printing-press model with dot
// gain, impure inks and grey balance; its BToA0 table (Lab to CMYK) a CLUT
// of the model's approximate inverse with grey-component replacement, so
// that black-point detection works on it as it does on a press profile.
#ifndef PSDFILTER_TESTS_CMYK_PROFILE_H
#define PSDFILTER_TESTS_CMYK_PROFILE_H

#include <cstdint>
#include <vector>

namespace testpsd {

// The profile's bytes (ICC version 4, output class, CMYK, Lab PCS). grid is
// the AToB0 table's points per ink (9 to 17); the profile is the same for
// the same grid.
std::vector<uint8_t> cmykPressProfile(int grid = 11);

// The profile (grid 11) with its AToB tables' type signature ('mAB ')
// spoiled, the perceptual and the colorimetric one: it still says CMYK and
// holds the tags, but they do not read. *spoiled receives how many
// signatures were spoiled.
std::vector<uint8_t> unreadablePressProfile(int* spoiled);

}  // namespace testpsd

#endif  // PSDFILTER_TESTS_CMYK_PROFILE_H
