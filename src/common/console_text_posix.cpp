#include "common/console_text.h"

namespace pistavolo {

std::string console_output_to_utf8(std::string_view output, unsigned) { return std::string(output); }

}  // namespace pistavolo

#include <cstring>

namespace pistavolo {

std::string for_error_console(std::string_view utf8) { return std::string(utf8); }

std::string system_error_text(int code) { return std::strerror(code); }

}  // namespace pistavolo
