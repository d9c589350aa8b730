/*
 * Implements the texts and helpers that every command prints with. quibrel's fixed error lines
 * pass each file name through printable. The newer commands' "<program>: <subject>: <what>" lines
 * take their prefix from a file-scope program name, which set_program sets and which the --version
 * answer also uses. option_value and answer_plainly let each parser read option values and answer
 * --help, --version or a wrong line before any request runs.
 */
#include "cli/common/messages.hpp"

#include <cerrno>

#include "platform/printable.hpp"
#include "posfile/format.hpp"

namespace quibrel::messages {

void could_not_open(std::FILE* out, const std::string& name) {
    std::fprintf(out, "Error: Could not open file %s\n", printable(name).c_str());
}

void could_not_create_data_file(std::FILE* out) {
    std::fprintf(out, "Error couldn't create data file\n");
}

void could_not_create(std::FILE* out, const std::string& name) {
    std::fprintf(out, "Error: Could not create file %s\n", printable(name).c_str());
}

void could_not_write(std::FILE* out, const std::string& name) {
    std::fprintf(out, "Error: Could not write file %s\n", printable(name).c_str());
}

void could_not_read(std::FILE* out, const std::string& name) {
    std::fprintf(out, "Error: Could not read file %s\n", printable(name).c_str());
}

std::string printable(std::string_view text) { return platform::printable(text); }

namespace {
// Stays quibrel-insert until a command calls set_program. Only the pointer is kept, so the name it
// is given must outlive every message; the names in messages.hpp are string literals.
const char* program = insert_program;
}  // namespace

void set_program(const char* name) { program = name; }

void error(std::FILE* out, std::string_view subject, std::string_view what) {
    // Subject and what are made printable separately, so a control byte in either reaches the
    // terminal only as \xNN.
    const std::string line = printable(subject) + ": " + printable(what);
    std::fprintf(out, "%s: %s\n", program, line.c_str());
}

void error(std::FILE* out, std::string_view subject, std::string_view what, std::error_code cause) {
    // A default-constructed error_code means there is no system cause, so the line ends at `what`
    // with no trailing ": ".
    if (!cause) return error(out, subject, what);
    std::string text(what);
    text.append(": ").append(reason(cause));
    error(out, subject, text);
}

std::optional<std::string> option_value(std::span<const char* const> args, std::size_t& i,
                                        std::string_view option, std::string& wrong) {
    const std::string_view a = args[i];
    // Only an argument longer than the option counts as carrying its value: "-oOUT" gives "OUT",
    // and "--output=OUT" loses the '=' and gives "OUT". An argument equal to the option falls
    // through to the next argument. rest is never empty here, so front() is in range.
    if (a.size() > option.size() && a.substr(0, option.size()) == option) {
        std::string_view rest = a.substr(option.size());
        if (rest.front() == '=') rest.remove_prefix(1);
        return std::string(rest);
    }
    // Moves i onto the value so that the caller's loop resumes after it. The value may itself
    // begin with '-': "-o -x" names "-x".
    if (i + 1 < args.size()) return std::string(args[++i]);
    wrong = std::string(option) + " needs a value";
    return std::nullopt;
}

std::optional<exit_status> answer_plainly(bool help, bool version, bool wrong_line,
                                          const std::string& wrong, bool any_arguments,
                                          const char* usage, std::FILE* out, std::FILE* err) {
    if (help) {
        std::fputs(usage, out);
        return exit_status::ok;
    }
    if (version) {
        std::fprintf(out, "%s %s\n", program, version_text);
        return exit_status::ok;
    }
    if (wrong_line) {
        // An empty command line gets the usage alone, with no reason line, but still status usage
        // (2).
        if (!wrong.empty() && any_arguments) error(err, "usage", wrong);
        std::fputs(usage, err);
        return exit_status::usage;
    }
    return std::nullopt;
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
    // Any other errno value, and every error outside the generic category, gets the category's own
    // message.
    return cause.message();
}

}  // namespace quibrel::messages
