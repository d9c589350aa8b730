// The exit statuses of quibrel, and which one wins when several failures meet.
#pragma once

namespace quibrel {

enum class exit_status : int {
    ok = 0,
    failed = 1,                 // a message names what failed
    usage = 2,                  // no arguments: the usage text was printed
    position_file_failed = -1,  // the position file could not be written whole (255)
};

// The status of a run in which both `a` and `b` happened: a position file
// that is not complete outweighs any other failure, and any failure
// outweighs success.
constexpr exit_status worse(exit_status a, exit_status b) {
    auto rank = [](exit_status s) {
        switch (s) {
            case exit_status::position_file_failed:
                return 3;
            case exit_status::usage:
                return 2;
            case exit_status::failed:
                return 1;
            default:
                return 0;
        }
    };
    return rank(a) >= rank(b) ? a : b;
}

constexpr int to_int(exit_status s) { return static_cast<int>(s); }

}  // namespace quibrel
