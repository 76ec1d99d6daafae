// qvl_convert: a safetensors checkpoint and its config.json to a .qvl model file.
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "platform/base/console.h"
#include "qvl_convert/convert.h"

namespace {

constexpr const char* kUsage =
    "Usage: qvl_convert [--coding raw|8bit|4bit|2bit] <model.safetensors> <config.json> "
    "<output.qvl>\n"
    "  --coding  how values are stored (default 8bit): raw 32-bit floats, or blocks of 256\n"
    "            values with a scale and minimum each and 8-, 4- or 2-bit codes";

// Options and paths may appear in any order; any argument other than --help, -h or --coding, an
// unknown flag included, counts as a path.
int run(const std::vector<std::string>& args) {
  qvl::ConvertOptions options;
  std::vector<std::string> paths;
  for (size_t i = 0; i < args.size(); ++i) {
    // Help returns at once, so arguments after it are not checked; a bad --coding before it still
    // fails first.
    if (args[i] == "--help" || args[i] == "-h") {
      base::out_line(kUsage);
      return 0;
    }
    if (args[i] == "--coding") {
      if (i + 1 == args.size()) {
        base::err_line("--coding needs a value");
        base::err_line(kUsage);
        return 1;
      }
      // Takes the next argument as the value and skips it; a later --coding overrides an earlier
      // one.
      auto coding = qvl::parse_coding(args[++i]);
      if (!coding) {
        base::err_line(coding.error().message());
        return 1;
      }
      options.coding = *coding;
    } else {
      paths.push_back(args[i]);
    }
  }
  // Exactly three paths, in order: checkpoint, config, output.
  if (paths.size() != 3) {
    base::err_line(kUsage);
    return 1;
  }
  options.safetensors_path = paths[0];
  options.config_path = paths[1];
  options.output_path = paths[2];
  if (auto ok = qvl::convert(options); !ok) {
    base::err_line("❌ Conversion failed: " + ok.error().message());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  base::ignore_sigpipe();
  try {
    return run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {  // allocation failures of very large tensors
    base::err_line(std::string("❌ Conversion failed: ") + e.what());
    return EXIT_FAILURE;
  }
}
