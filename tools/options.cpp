// psdtool's command line: the help texts and the options.
#include <getopt.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/command.h"

#ifndef PSDTOOL_VERSION
// Turns the command line into an Options value, or into an exit status when there is nothing left
// to run. getopt_long delivers options and plain arguments in the order they were typed; the first
// plain argument becomes the command, later ones files. Each option is checked against the command
// known at that moment, so an option that belongs to one command must follow its name. Mistakes
// end in usageError, help and version texts in writeOut, and their status is returned at once.
// Only kContinue tells the caller to go on with the filled Options.
#define PSDTOOL_VERSION "0.0.0"
#endif

namespace psdtool {

namespace {

// Printed for --help while no command has been named. Nothing ties this text or the pages per
// command to the option table or the value checks, so a changed option or range has to be edited
// here by hand as well.
constexpr const char* kUsage =
    "Usage: psdtool [OPTIONS] COMMAND [ARGS]\n"
    "\n"
    "Describes PSD (Photoshop) files and converts between PSD and PNG through\n"
    "the PSD module libpsdfilter.\n"
    "\n"
    "Commands:\n"
    "  info FILE... [--json]                  what the module reports about each file\n"
    "  layers FILE [--json]                   the layer tree of a PSD file\n"
    "  topng IN.psd OUT.png [--level 0-9]     convert a PSD file to PNG\n"
    "  topng -o DIR IN.psd...                 convert each into DIR/NAME.png\n"
    "  topng IN.psd OUT.png --size N          a thumbnail: the longest side N pixels\n"
    "  topng IN.psd OUT.png --from-layers     the layers rendered, not the composite\n"
    "  topng IN.psd OUT.png --layer N         one layer's own pixels\n"
    "  topng IN.psd OUT.png --layer N --composited  a layer or group rendered alone\n"
    "  frompng IN.png OUT.psd [--bits 1|8|24] convert a PNG file to PSD\n"
    "  frompng -o DIR IN.png... [--bits ...]  convert each into DIR/NAME.psd\n"
    "\n"
    "A file name of - means standard input or standard output.\n"
    "\n"
    "Options:\n"
    "  -o, --output-dir DIR  (topng, frompng) every FILE is an input, converted\n"
    "                  into DIR\n"
    "  -j, --jobs N    with -o, convert N files at once (default: one per core)\n"
    "  --module PATH   the PSD module to load (default: $PSDFILTER_MODULE, else\n"
    "                  libpsdfilter.so next to psdtool, one folder up or in ../lib)\n"
    "  -q, --quiet     no progress bar and no warnings\n"
    "  -h, --help      this help; 'psdtool COMMAND --help' for one command\n"
    "  --version       the version\n"
    "\n"
    "Exit status: 0 success, 1 internal failure, 2 usage error, 3 unreadable or\n"
    "unsupported input, 4 output not written, 5 the module cannot be loaded.\n";

constexpr const char* kInfoUsage =
    "Usage: psdtool info FILE... [--json]\n"
    "\n"
    "Prints, for each PSD file, what the module's information query reports\n"
    "(width, height, bits per pixel, unpacked size, compression) and the colour\n"
    "mode, depth and channel count of its header. --json prints one JSON array\n"
    "with an object per file; a file that cannot be described gets an object\n"
    "with \"error\". A PSD file whose colour mode the module refuses (CMYK, Lab,\n"
    "Multichannel, Duotone) is described from its own header, the refusal beside\n"
    "it. The exit status is 3 when any file failed.\n";

constexpr const char* kLayersUsage =
    "Usage: psdtool layers FILE [--json]\n"
    "\n"
    "Lists the layers of a PSD file, read beside the module: one line per layer,\n"
    "bottom first, a group's layers indented beneath it, each with its index\n"
    "(for topng --layer), kind, name, size and position, blend mode, opacity,\n"
    "fill opacity (when not 255), visibility, clipping and mask. --json prints\n"
    "the tree as a JSON array (bounds as [left, top, right, bottom]).\n";

constexpr const char* kToPngUsage =
    "Usage: psdtool topng IN.psd OUT.png [--level 0-9] [--size N]\n"
    "                     [--matte auto|white|none] [--allow-no-composite]\n"
    "                     [--from-layers | --layer N [--composited]]\n"
    "       psdtool topng -o DIR [-j N] [OPTIONS] IN.psd...\n"
    "\n"
    "Loads IN.psd through the module and writes OUT.png:\n"
    "  Bitmap            1-bit grey PNG\n"
    "  Grayscale         8- or 16-bit grey PNG; grey + alpha with transparency\n"
    "  Indexed           palette PNG, with tRNS for a transparent entry\n"
    "  RGB               8- or 16-bit RGB PNG; RGBA with transparency\n"
    "Transparency is the extra channel the file says it is (psdtool info shows\n"
    "which and why); other extra channels are saved selections, left out. The\n"
    "colour profile becomes iCCP, the resolution pHYs. The composite image is\n"
    "read, or the layers rendered for a file saved without one (a warning says\n"
    "so, with what is not rendered). OUT.png appears only when complete. With -o, each\n"
    "IN.psd becomes DIR/IN.png, N at a time (-j, default one per core); the\n"
    "status is that of the first file that failed.\n"
    "  --level N   zlib's compression level instead of the default run-length\n"
    "              coding, which suits photographs best: 9 for the smallest file\n"
    "              from screenshots and drawings, 0 for none at all\n"
    "  --size N    a thumbnail: the image reduced by area averaging until its\n"
    "              longest side is N pixels (1 to 30000; a smaller image stays as\n"
    "              it is), as 8-bit grey, RGB or RGBA; each row is reduced as it\n"
    "              arrives, in a few MB whatever the image's size\n"
    "  --matte M   colours of partly transparent pixels: auto (default) un-blends\n"
    "              them from the white they were blended over when the pixels\n"
    "              show it; white always un-blends; none keeps them as stored\n"
    "  --allow-no-composite  convert a file saved without a composite image\n"
    "              as its stored placeholder instead of rendering its layers\n"
    "  --from-layers  render the layers (Grayscale and RGB of 8, 16 and 32 bits;\n"
    "              CMYK, Lab and Duotone of 8 and 16) even when the file holds\n"
    "              a composite; what is not rendered\n"
    "              (adjustments, effects, vector masks) is named in warnings.\n"
    "              A file saved without a composite is rendered so by default\n"
    "  --layer N   write layer N's own pixels (psdtool layers lists the\n"
    "              indices): its bounds, with its transparency, colours\n"
    "              converted as the composite's are; a group has none\n"
    "  --composited  with --layer N, layer or group N rendered alone onto\n"
    "              transparency, as psd-tools' layer.composite() gives it: a\n"
    "              layer with its masks, opacity, fill and the layers clipped\n"
    "              to it, over its bounds; a group's visible layers composited\n"
    "              with its mode, mask and opacity, over their bounds together\n";

constexpr const char* kFromPngUsage =
    "Usage: psdtool frompng IN.png OUT.psd [--bits 1|8|24]\n"
    "       psdtool frompng -o DIR [-j N] IN.png... [--bits 1|8|24]\n"
    "\n"
    "Reads IN.png and saves it through the module as a run-length coded PSD file.\n"
    "Default bits: 1 for a 1-bit grey PNG (Bitmap), 8 for grey (Grayscale) and\n"
    "palette (Indexed) PNGs, 24 for RGB (RGB). Alpha is dropped with a warning.\n"
    "  --bits 1    grey level 128 and above is white, below it black\n"
    "  --bits 8    grey stays grey; RGB becomes Grayscale when every pixel is\n"
    "              grey, Indexed when it has at most 256 colours, else refused\n"
    "  --bits 24   RGB\n"
    "OUT.psd appears only when complete. With -o, each IN.png becomes\n"
    "DIR/IN.psd, N at a time (-j, default one per core).\n";

// Writes text to standard output; a failed write (a full disk, a closed
// pipe) is reported with status 4, as the GNU tools do.
int writeOut(const std::string& text) {
  // With SIGPIPE's default action a closed pipe would kill the process inside the write, before
  // any status could be returned. Ignored, it becomes an ordinary EPIPE failure. The setting stays
  // in force for the whole process.
  std::signal(SIGPIPE, SIG_IGN);
  const bool written = std::fputs(text.c_str(), stdout) >= 0;
  // The flush stands first so that it runs even after a failed fputs; text still in the buffer is
  // only known to be written once it succeeds.
  if (std::fflush(stdout) != 0 || !written || std::ferror(stdout)) {
    std::fprintf(stderr, "psdtool: stdout: write error (%s)\n", std::strerror(errno));
    return kExitOutput;
  }
  return kExitOk;
}

// takeArgument refuses other names before help is printed, so the general text at the end serves
// the empty command, as in "psdtool --help".
const char* commandUsage(const std::string& command) {
  if (command == "info") return kInfoUsage;
  if (command == "layers") return kLayersUsage;
  if (command == "topng") return kToPngUsage;
  if (command == "frompng") return kFromPngUsage;
  return kUsage;
}

// Option values beyond the short names' characters, for the long-only ones.
enum LongOnly : int {
  // optionName and the '?' branch of parseCommandLine both compare with 256 to tell these values
  // from characters, so the numbering must not start lower.
  kOptVersion = 256,
  kOptModule,
  kOptJson,
  kOptBits,
  kOptLevel,
  kOptMatte,
  kOptAllowNoComposite,
  kOptFromLayers,
  kOptLayer,
  kOptComposited,
  kOptSize,
};

// Every option of every command: getopt_long parses them all, and each is
// then checked against the command it follows. The leading '-' returns the
// other arguments in order (as value 1), whatever POSIXLY_CORRECT says, so
// options may come before, between and after the files; ':' reports a
// missing value as ':' instead of a message of getopt's own.
constexpr const char* kShortOptions = "-:hqo:j:";
// A new option needs more than its row here: a case in parseCommandLine, one in optionFits unless
// it suits every command, and one in missingValue if it takes a value. The row of nulls must stay
// last, since getopt_long and the loop in optionName both stop at it.
const option kLongOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kOptVersion},
    {"quiet", no_argument, nullptr, 'q'},
    {"module", required_argument, nullptr, kOptModule},
    {"output-dir", required_argument, nullptr, 'o'},
    {"jobs", required_argument, nullptr, 'j'},
    {"json", no_argument, nullptr, kOptJson},
    {"bits", required_argument, nullptr, kOptBits},
    {"level", required_argument, nullptr, kOptLevel},
    {"matte", required_argument, nullptr, kOptMatte},
    {"allow-no-composite", no_argument, nullptr, kOptAllowNoComposite},
    {"from-layers", no_argument, nullptr, kOptFromLayers},
    {"layer", required_argument, nullptr, kOptLayer},
    {"composited", no_argument, nullptr, kOptComposited},
    {"size", required_argument, nullptr, kOptSize},
    {nullptr, 0, nullptr, 0},
};

// The option as a user names it: the long name it was given by (longIndex
// from getopt_long, else -1), the short name, or the long name of an option
// that has no short one.
std::string optionName(int value, int longIndex) {
  // Without a long index a character value is named by its short form: 'j' with -1 gives "-j",
  // while 'j' with index 5, the row of "jobs", gives "--jobs" from the loop below.
  if (longIndex < 0 && value > 0 && value < 256) return std::string("-") + char(value);
  for (int i = 0; kLongOptions[i].name != nullptr; ++i) {
    // A given index decides alone; the value is compared only when there is none, so kOptBits with
    // -1 is found as "--bits".
    if (i == longIndex || (longIndex < 0 && kLongOptions[i].val == value)) {
      return std::string("--") + kLongOptions[i].name;
    }
  }
  return "?";
}

// Whether the option (by its value) belongs to the command given so far.
bool optionFits(int value, const std::string& command) {
  switch (value) {
    case 'o':
    case 'j':
      return command == "topng" || command == "frompng";
    case kOptJson:
      return command == "info" || command == "layers";
    case kOptBits:
      return command == "frompng";
    case kOptLevel:
    case kOptMatte:
    case kOptAllowNoComposite:
    case kOptSize:
    case kOptFromLayers:
    case kOptLayer:
    case kOptComposited:
      return command == "topng";
    default:
      // Help, version, quiet and module end up here and are accepted anywhere, also before the
      // command.
      return true;
  }
}

// What a missing value of the option needed.
std::string missingValue(int value) {
  switch (value) {
    case kOptModule:
      return "--module needs a PATH";
    case 'o':
      return "-o needs a DIR";
    case 'j':
      return "-j needs a number";
    case kOptBits:
      return "--bits needs 1, 8 or 24";
    case kOptLevel:
      return "--level needs 0 to 9";
    case kOptMatte:
      return "--matte needs auto, white or none";
    case kOptSize:
      return "--size needs a number of pixels";
    case kOptLayer:
      return "--layer needs a layer index";
    default:
      return "an option needs a value";
  }
}

// An option that is not one of the command's (or of any, before the command).
int unknownOption(const std::string& name, const std::string& command) {
  // Gives "unknown option '--bits' for topng", or the same without the last part while no command
  // is known.
  return usageError("unknown option '" + name + "'" + (command.empty() ? "" : " for " + command));
}

// The command (the first argument that is no option) or a file.
int takeArgument(const char* argument, Options* o) {
  // An empty first argument is stored and then refused like any unknown name, so a successful call
  // always leaves a command set. How many files a command accepts is not checked here.
  if (o->command.empty()) {
    o->command = argument;
    if (o->command != "info" && o->command != "layers" && o->command != "topng" &&
        o->command != "frompng") {
      return usageError("unknown command '" + o->command + "'");
    }
  } else {
    o->files.push_back(argument);
  }
  return kContinue;
}

}  // namespace

// Options are written to o as they are met, so after an error it may hold part of the line. A
// repeated option keeps its last value, while files add up. Checks that involve two options wait
// until the scan is over, because either may come first.
int parseCommandLine(int argc, char** argv, Options* o) {
  // Help is only noted during the scan, so "psdtool --help topng" still prints topng's page, and a
  // mistake later on the line is reported instead of the help. --version, in contrast, returns at
  // once.
  bool help = false;
  // Silences getopt's own messages, since the branches below word the errors themselves.
  opterr = 0;
  optind = 0;  // a fresh scan (glibc), also when called again
  for (;;) {
    // Set anew for each call because getopt_long writes it only for long options; a stale index
    // would give a later short option the wrong name.
    int longIndex = -1;
    const int c = getopt_long(argc, argv, kShortOptions, kLongOptions, &longIndex);
    // Also reached at "--", with optind then at the first argument after it; the loop after the
    // scan takes those.
    if (c == -1) break;
    if (c == 1) {
      if (const int status = takeArgument(optarg, o); status != kContinue) return status;
      continue;
    }
    if (c == '?') {
      // optopt is the short option's character, 0 for an unknown long
      // option, and the value of a long one given "=VALUE" that takes none;
      // a long option is the argument just passed.
      const std::string last = optind > 0 && optind <= argc ? argv[optind - 1] : "";
      // The optopt tests separate three cases. "--bitz" leaves 0 and "--json=1" leaves kOptJson,
      // 256 or more. "--help=x" leaves 'h', which is below 256, so only the '=' shows that a long
      // option was meant. The "--" test alone would not do: in "-xq" getopt is still inside the
      // argument when it reports x, and the one before it may be a long option.
      const bool isLong = last.rfind("--", 0) == 0 &&
                          (optopt == 0 || optopt >= 256 || last.find('=') != std::string::npos);
      const std::string name = isLong ? last.substr(0, last.find('=')) : optionName(optopt, -1);
      // A long option with a nonzero optopt is in the table, so its only fault is the value:
      // "--json=1" gives "--json takes no value".
      if (isLong && optopt != 0) return usageError(name + " takes no value");
      return unknownOption(name, o->command);
    }
    if (c == ':') {
      // Checked before the missing value, so that "topng --bits" is told the option is unknown
      // there rather than asked for a number the command would not accept.
      if (!optionFits(optopt, o->command)) {
        return unknownOption(optionName(optopt, -1), o->command);
      }
      return usageError(missingValue(optopt));
    }
    if (!optionFits(c, o->command)) {
      return unknownOption(optionName(c, longIndex), o->command);
    }
    // Empty both for options without a value and for an explicitly empty one such as "--module=",
    // which is why the cases below test for it.
    const std::string v = optarg != nullptr ? optarg : "";
    switch (c) {
      case 'h':
        help = true;
        break;
      case kOptVersion:
        return writeOut(std::string("psdtool ") + PSDTOOL_VERSION + "\n");
      case 'q':
        o->quiet = true;
        break;
      case kOptModule:
        if (v.empty()) return usageError("--module needs a PATH");
        o->modulePath = v;
        break;
      case 'o':
        if (v.empty()) return usageError("-o needs a DIR");
        o->outputDir = v;
        break;
      case 'j':
        // The order matters: stoi runs only on one to four digits, so it can neither throw nor
        // overflow. Signs and spaces fail the digit test, "0" fails the last one, and "0008" is
        // taken as 8.
        if (v.empty() || v.size() > 4 || v.find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(v) < 1) {
          return usageError("-j needs a number from 1 to 9999, not '" + v + "'");
        }
        o->jobs = std::stoi(v);
        break;
      case kOptJson:
        o->json = true;
        break;
      case kOptBits:
        // Whole strings are compared, so "08" is refused and stoi below sees just these three
        // values.
        if (v != "1" && v != "8" && v != "24") {
          return usageError("--bits must be 1, 8 or 24, not '" + v + "'");
        }
        o->bits = std::stoi(v);
        break;
      case kOptLevel:
        // Exactly one digit, which makes the subtraction below enough: '7' - '0' is 7.
        if (v.size() != 1 || v[0] < '0' || v[0] > '9') {
          return usageError("--level must be 0 to 9, not '" + v + "'");
        }
        o->pngLevel = v[0] - '0';
        break;
      case kOptMatte: {
        const std::optional<psdhost::MatteMode> matte = psdhost::matteModeFromName(v);
        if (!matte) return usageError("--matte must be auto, white or none, not '" + v + "'");
        o->matte = *matte;
        break;
      }
      case kOptAllowNoComposite:
        o->allowNoComposite = true;
        break;
      case kOptFromLayers:
        o->fromLayers = true;
        break;
      case kOptLayer:
        // At most five digits keep stoi within range. Index 0 is valid; whether the file has such
        // a layer cannot be known here.
        if (v.empty() || v.size() > 5 || v.find_first_not_of("0123456789") != std::string::npos) {
          return usageError("--layer must be a layer index (0 to 99999), not '" + v + "'");
        }
        o->layerIndex = std::stoi(v);
        break;
      case kOptComposited:
        o->composited = true;
        break;
      case kOptSize:
        // As with -j, length and digits are tested before stoi is called. The upper limit comes
        // from kMaxDimension, but kToPngUsage spells it out as a number, so the two must be
        // changed together.
        if (v.empty() || v.size() > 5 || v.find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(v) < 1 || std::stoi(v) > psdhost::kMaxDimension) {
          return usageError("--size must be 1 to " + std::to_string(psdhost::kMaxDimension) +
                            " pixels, not '" + v + "'");
        }
        o->thumbnailSize = std::stoi(v);
        break;
      // Reached by an option that has a row in the table but no case here.
      default:
        return usageError("unknown option");
    }
  }
  // After "--" every argument is a name, whatever it looks like.
  for (int i = optind; i < argc; ++i) {
    if (const int status = takeArgument(argv[i], o); status != kContinue) return status;
  }
  // Comes before the checks of option pairs, so asking for help works even beside options that
  // exclude each other.
  if (help) return writeOut(commandUsage(o->command));
  // A negative layerIndex counts as not given, since 0 already names a layer.
  if (o->fromLayers && o->layerIndex >= 0)
    return usageError("--from-layers and --layer cannot be given together");
  if (o->composited && o->layerIndex < 0) return usageError("--composited needs --layer N");
  // Also returned when no command was given at all, with o->command still empty, so the caller has
  // to handle that case.
  return kContinue;
}

}  // namespace psdtool
