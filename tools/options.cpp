// psdtool's command line: the help texts and the options.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "tools/command.h"

#ifndef PSDTOOL_VERSION
#define PSDTOOL_VERSION "0.0.0"
#endif

namespace psdtool {

namespace {

constexpr const char* kUsage =
    "Usage: psdtool [OPTIONS] COMMAND [ARGS]\n"
    "\n"
    "Describes PSD (Photoshop) files and converts between PSD and PNG through\n"
    "the PSD module libpsdfilter.\n"
    "\n"
    "Commands:\n"
    "  info FILE... [--json]                  what the module reports about each file\n"
    "  topng IN.psd OUT.png [--level 0-9]     convert a PSD file to PNG\n"
    "  topng -o DIR IN.psd...                 convert each into DIR/NAME.png\n"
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
    "with \"error\". The exit status is 3 when any file failed.\n";

constexpr const char* kToPngUsage =
    "Usage: psdtool topng IN.psd OUT.png [--level 0-9] [--matte auto|white|none]\n"
    "                     [--allow-no-composite]\n"
    "       psdtool topng -o DIR [-j N] [OPTIONS] IN.psd...\n"
    "\n"
    "Loads IN.psd through the module and writes OUT.png:\n"
    "  Bitmap            1-bit grey PNG\n"
    "  Grayscale         8- or 16-bit grey PNG; grey + alpha with transparency\n"
    "  Indexed           palette PNG, with tRNS for a transparent entry\n"
    "  RGB               8- or 16-bit RGB PNG; RGBA with transparency\n"
    "Transparency is the extra channel the file says it is (psdtool info shows\n"
    "which and why); other extra channels are saved selections, left out. The\n"
    "colour profile becomes iCCP, the resolution pHYs. Only the composite image\n"
    "is read; layers are not. OUT.png appears only when complete. With -o, each\n"
    "IN.psd becomes DIR/IN.png, N at a time (-j, default one per core); the\n"
    "status is that of the first file that failed.\n"
    "  --level N   zlib's compression level instead of the default run-length\n"
    "              coding, which suits photographs best: 9 for the smallest file\n"
    "              from screenshots and drawings, 0 for none at all\n"
    "  --matte M   colours of partly transparent pixels: auto (default) un-blends\n"
    "              them from the white they were blended over when the pixels\n"
    "              show it; white always un-blends; none keeps them as stored\n"
    "  --allow-no-composite  convert a file saved without a composite image\n"
    "              (refused by default, status 3) as its stored placeholder\n";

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
  std::signal(SIGPIPE, SIG_IGN);
  const bool written = std::fputs(text.c_str(), stdout) >= 0;
  if (std::fflush(stdout) != 0 || !written || std::ferror(stdout)) {
    std::fprintf(stderr, "psdtool: write error (%s)\n", std::strerror(errno));
    return kExitOutput;
  }
  return kExitOk;
}

const char* commandUsage(const std::string& command) {
  if (command == "info") return kInfoUsage;
  if (command == "topng") return kToPngUsage;
  if (command == "frompng") return kFromPngUsage;
  return kUsage;
}

// Whether argument a is the option name (or shortName, unless empty) that
// takes a value: "NAME VALUE", "NAME=VALUE" or, where glued is set, the
// short name with its value in one argument ("-j4"). *value is the value,
// nullopt when the option ends the command line; *i moves past a value
// taken from the next argument.
bool valueOption(const std::string& a, const std::string& name, const std::string& shortName,
                 bool glued, int* i, int argc, char** argv, std::optional<std::string>* value) {
  if (a == name || (!shortName.empty() && a == shortName)) {
    *value = ++*i < argc ? std::optional<std::string>(argv[*i]) : std::nullopt;
    return true;
  }
  if (a.rfind(name + "=", 0) == 0) {
    *value = a.substr(name.size() + 1);
    return true;
  }
  if (glued && !shortName.empty() && a.size() > shortName.size() && a.rfind(shortName, 0) == 0) {
    *value = a.substr(shortName.size());
    return true;
  }
  return false;
}

}  // namespace

int parseCommandLine(int argc, char** argv, Options* o) {
  bool help = false;
  bool endOfOptions = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool converts = o->command == "topng" || o->command == "frompng";
    std::optional<std::string> v;  // an option's value
    if (endOfOptions || a == "-" || a.empty() || a[0] != '-') {
      if (o->command.empty()) {
        o->command = a;
        if (o->command != "info" && o->command != "topng" && o->command != "frompng") {
          return usageError("unknown command '" + a + "'");
        }
      } else {
        o->files.push_back(a);
      }
    } else if (a == "--") {
      endOfOptions = true;
    } else if (a == "-h" || a == "--help") {
      help = true;
    } else if (a == "--version") {
      return writeOut(std::string("psdtool ") + PSDTOOL_VERSION + "\n");
    } else if (a == "-q" || a == "--quiet") {
      o->quiet = true;
    } else if (valueOption(a, "--module", "", false, &i, argc, argv, &v)) {
      if (!v || v->empty()) return usageError("--module needs a PATH");
      o->modulePath = *v;
    } else if (converts && valueOption(a, "--output-dir", "-o", false, &i, argc, argv, &v)) {
      if (!v) return usageError(a + " needs a DIR");
      if (v->empty()) return usageError("-o needs a DIR");
      o->outputDir = *v;
      o->batch = true;
    } else if (converts && valueOption(a, "--jobs", "-j", true, &i, argc, argv, &v)) {
      if (!v) return usageError(a + " needs a number");
      if (v->empty() || v->size() > 4 || v->find_first_not_of("0123456789") != std::string::npos ||
          std::stoi(*v) < 1) {
        return usageError("-j needs a number from 1 to 9999, not '" + *v + "'");
      }
      o->jobs = std::stoi(*v);
    } else if (a == "--json" && o->command == "info") {
      o->json = true;
    } else if (o->command == "frompng" && valueOption(a, "--bits", "", false, &i, argc, argv, &v)) {
      if (!v) return usageError("--bits needs 1, 8 or 24");
      if (*v != "1" && *v != "8" && *v != "24") {
        return usageError("--bits must be 1, 8 or 24, not '" + *v + "'");
      }
      o->bits = std::stoi(*v);
    } else if (o->command == "topng" && valueOption(a, "--level", "", false, &i, argc, argv, &v)) {
      if (!v) return usageError("--level needs 0 to 9");
      if (v->size() != 1 || (*v)[0] < '0' || (*v)[0] > '9') {
        return usageError("--level must be 0 to 9, not '" + *v + "'");
      }
      o->pngLevel = (*v)[0] - '0';
    } else if (o->command == "topng" && valueOption(a, "--matte", "", false, &i, argc, argv, &v)) {
      const std::optional<psdhost::MatteMode> matte =
          v ? psdhost::matteModeFromName(*v) : std::nullopt;
      if (!matte) {
        return usageError(v ? "--matte must be auto, white or none, not '" + *v + "'"
                            : "--matte needs auto, white or none");
      }
      o->matte = *matte;
    } else if (a == "--allow-no-composite" && o->command == "topng") {
      o->allowNoComposite = true;
    } else {
      return usageError("unknown option '" + a + "'" +
                        (o->command.empty() ? "" : " for " + o->command));
    }
  }
  if (help) return writeOut(commandUsage(o->command));
  return kContinue;
}

}  // namespace psdtool
