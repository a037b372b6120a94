// The failure model every host shares: a failed description, load or save
// becomes one Failure, its class (result.h) and its message made specific by
// what the file's description (describe.h) says about it ("unsupported
// colour mode CMYK", "truncated inside the image data"), with the errno of
// the call that failed carried along. psdtool prints the message and
// chooses its exit status by the class; the gdk-pixbuf loader picks its
// GError code and the Python binding its exception class by it.
#ifndef PSDHOST_FAILURE_H
#define PSDHOST_FAILURE_H

#include <cstdint>
#include <string>

#include "host/load.h"
#include "host/result.h"

namespace psdhost {

struct Failure {
  int32_t code = 0;  // the module's or the host's result code
  Operation operation = Operation::kInfo;
  FailureClass failure = FailureClass::kOther;
  // errno of the call that failed (the open, a read, a write), 0 when none
  // is known.
  int error = 0;
  std::string message;  // without the file's name
};

// The failure of a describe or load of the described file that gave code.
Failure classifyFailure(int32_t code, const PsdDescription& d, Operation operation);

// A failure that no file's description refines (a save, an output file):
// the code's class and message; error, when not 0, is said in the message
// ("cannot write the output file (No space left on device)").
Failure plainFailure(int32_t code, Operation operation, int error = 0);

// classifyFailure(...).message.
std::string failureMessage(int32_t code, const PsdDescription& d, Operation operation);

}  // namespace psdhost

#endif  // PSDHOST_FAILURE_H
