#include "cli/run.h"

#include <string>

#include "base/output.h"
#include "cli/build_info.h"

namespace chainpeek::cli {

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  standardOutput().write(std::string("chainpeek ") + version + " (built " + buildTime +
                         " from commit " + commit + ")\n");
  return 0;
}

}  // namespace chainpeek::cli
