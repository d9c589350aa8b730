// Every message the commands print, in one place.
//
// quibrel prints its fixed texts on standard output, one line each, as its
// users' scripts expect. quibrel-insert follows the convention of a new
// command: reports on standard output, errors on standard error, each line
// naming the file it is about ("quibrel-insert: image.pos:7: ...").
#pragma once

#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "cli/common/status.hpp"

namespace quibrel::messages {

// quibrel
void could_not_open(std::FILE* out, const std::string& name);
void could_not_create_data_file(std::FILE* out);
void could_not_create(std::FILE* out, const std::string& name);
void could_not_write(std::FILE* out, const std::string& name);
void could_not_read(std::FILE* out, const std::string& name);

// quibrel-insert and quibrel-info
inline constexpr const char* insert_program = "quibrel-insert";
inline constexpr const char* info_program = "quibrel-info";
inline constexpr const char* mux_program = "quibrel-mux";
inline constexpr const char* hardsub_program = "quibrel-hardsub";
// The program that names itself in the messages below (quibrel-insert
// unless set).
void set_program(const char* name);
// "<program>: <subject>: <what>"
void error(std::FILE* out, std::string_view subject, std::string_view what);
// "<program>: <subject>: <what>: <the system's reason>", or without the
// reason when there is no cause.
void error(std::FILE* out, std::string_view subject, std::string_view what, std::error_code cause);

// A command line of quibrel-insert, quibrel-info or quibrel-mux as parsed:
// the request, or --help, --version, or why the line is wrong.
template <class Request>
struct parsed_line {
    std::optional<Request> req;
    bool help = false;
    bool version = false;
    std::string wrong;  // why the command line is wrong
};

// The value of the option `option` that args[i] begins with: the rest of
// that argument ("-oOUT", "--output=OUT"), else the next argument, which
// `i` then moves on to. Nothing, with `wrong` said, when there is none.
std::optional<std::string> option_value(std::span<const char* const> args, std::size_t& i,
                                        std::string_view option, std::string& wrong);

// The answers of quibrel-insert and quibrel-info that need no request:
// --help and --version on standard output (status 0), and a wrong command
// line: `wrong` (when there were arguments), then the usage on standard
// error (status 2). Nothing when the run goes on.
std::optional<exit_status> answer_plainly(bool help, bool version, bool wrong_line,
                                          const std::string& wrong, bool any_arguments,
                                          const char* usage, std::FILE* out, std::FILE* err);
// The text with every control byte and every byte that is not UTF-8 shown
// as \xNN, so that no message carries one to the terminal as it is.
std::string printable(std::string_view text);
// The system's reason for a failure, in words.
std::string reason(std::error_code cause);

}  // namespace quibrel::messages
