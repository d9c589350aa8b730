/*
 * Ties an open file and its name to the interrupt handling: construction registers the name for a
 * second signal to remove. commit, commit_as and abandon each clear that registration, and the
 * destructor abandons a file that is still open. commit_as orders its steps by platform, renaming
 * before the close on POSIX and after it on Windows.
 */
#include "platform/partial_output.hpp"

#include <utility>

#include "platform/copy.hpp"
#include "platform/interrupt.hpp"

namespace quibrel::platform {

partial_output::partial_output(file f, std::string name)
    : file_(std::move(f)), name_(std::move(name)) {
    register_partial_output(name_.c_str());
}

// No new registration: the registration is by name, and the name moves with the file.
partial_output::partial_output(partial_output&& other) noexcept
    : file_(std::move(other.file_)), name_(std::move(other.name_)) {}

partial_output& partial_output::operator=(partial_output&& other) noexcept {
    if (this != &other) {
        // An output still open when replaced is removed first, so it can't outlive its owner.
        if (is_open()) abandon();
        file_ = std::move(other.file_);
        name_ = std::move(other.name_);
    }
    return *this;
}

partial_output::~partial_output() {
    if (is_open()) abandon();
}

std::error_code partial_output::commit() noexcept {
    std::error_code e = file_.close();
    if (e) {
        // A file whose close failed may be incomplete, so it is not left under its name.
        remove_file(name_);
    }
    clear_partial_output();
    return e;
}

std::error_code partial_output::commit_as(const std::string& final_name, bool& renamed) noexcept {
    renamed = false;
    if (std::error_code e = file_.sync()) {
        abandon();
        return e;
    }
#ifdef _WIN32
    // Windows can't rename an open file, so it is closed first; a failed rename then removes it
    // under its working name.
    if (std::error_code e = commit()) return e;
    if (std::error_code e = rename_file(name_, final_name)) {
        remove_file(name_);
        return e;
    }
    renamed = true;
#else
    // Renaming while still open keeps any lock on the file until it has its final name.
    if (std::error_code e = rename_file(name_, final_name)) {
        abandon();
        return e;
    }
    renamed = true;
    // Renamed: the close can no longer lose the file, and a second signal
    // must not remove a name that is now another file's.
    clear_partial_output();
    std::error_code closed = file_.close();
    if (closed) return closed;
#endif
    // Flushes the directory so that the new entry also survives a power cut.
    return sync_directory_of(final_name);
}

void partial_output::abandon() noexcept {
    file_.close();
    remove_file(name_);
    clear_partial_output();
}

}  // namespace quibrel::platform
