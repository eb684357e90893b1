#include "logging.hpp"

// Exported instance for one string argument (a path), the form every record uses.
template std::ostream& log_print<std::string>(std::ostream& os, const std::string& format,
                                              const std::string& arg) noexcept;
