#include "cli/common/messages.hpp"

#include <cerrno>

namespace quibrel::messages {

void could_not_open(std::FILE* out, const std::string& name) {
    std::fprintf(out, "Error: Could not open file %s\n", name.c_str());
}

void could_not_create_data_file(std::FILE* out) {
    std::fprintf(out, "Error couldn't create data file\n");
}

void could_not_create(std::FILE* out, const std::string& name) {
    std::fprintf(out, "Error: Could not create file %s\n", name.c_str());
}

void could_not_write(std::FILE* out, const std::string& name) {
    std::fprintf(out, "Error: Could not write file %s\n", name.c_str());
}

void could_not_read(std::FILE* out, const std::string& name) {
    std::fprintf(out, "Error: Could not read file %s\n", name.c_str());
}

void error(std::FILE* out, std::string_view subject, std::string_view what) {
    std::fprintf(out, "%s: %.*s: %.*s\n", insert_program, static_cast<int>(subject.size()),
                 subject.data(), static_cast<int>(what.size()), what.data());
}

void error(std::FILE* out, std::string_view subject, std::string_view what, std::error_code cause) {
    std::string text(what);
    text.append(": ").append(reason(cause));
    error(out, subject, text);
}

std::string reason(std::error_code cause) {
    // The messages of the C library are the same on every platform for the
    // errno values; a Windows error keeps the system's text.
    if (cause.category() == std::generic_category()) {
        switch (cause.value()) {
            case ENOSPC:
                return "no space left on the device";
            case EIO:
                return "input/output error";
            case EPIPE:
                return "broken pipe";
            case ENOENT:
                return "no such file";
            case EACCES:
                return "permission denied";
            case EEXIST:
                return "the file exists";
            default:
                break;
        }
    }
    return cause.message();
}

}  // namespace quibrel::messages
