// quibrel-info's survey: open the image or the stream files, check them,
// look up each stream's file on the disc, describe it, and print the rows,
// one at a time, once every check has passed. The driver only parses the
// command line, runs this and prints what failed.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace quibrel::info {

struct request {
    bool json = false;
    std::optional<std::string> pos;
    std::vector<std::string> operands;  // the image and entry names, or stream files
};

// A failure, or a warning: what it is about and why; `cause` is the
// system's reason.
struct failure {
    std::string subject;
    std::string what;
    std::error_code cause = {};
};

// Surveys what `req` names and prints the rows to `out`. False, with
// `failures` and nothing printed, when a check or a read failed.
// `warnings` are said on the side, whatever the outcome (an in-place run
// cut short beside the image).
bool survey(const request& req, std::FILE* out, std::vector<failure>& failures,
            std::vector<failure>& warnings);

}  // namespace quibrel::info
