// The command line as UTF-8 on POSIX systems; see platform.h.
#include "platform.h"

namespace platform {

char **Utf8Arguments(int, char **argv) {
  return argv;  // names are bytes here, passed on as they came
}

}  // namespace platform
