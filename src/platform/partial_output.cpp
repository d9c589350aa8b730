#include "platform/partial_output.hpp"

#include <utility>

#include "platform/interrupt.hpp"

namespace quibrel::platform {

partial_output::partial_output(file f, std::string name)
    : file_(std::move(f)), name_(std::move(name)) {
    register_partial_output(name_.c_str());
}

partial_output::partial_output(partial_output&& other) noexcept
    : file_(std::move(other.file_)), name_(std::move(other.name_)) {}

partial_output& partial_output::operator=(partial_output&& other) noexcept {
    if (this != &other) {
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
        remove_file(name_);
    }
    clear_partial_output();
    return e;
}

void partial_output::abandon() noexcept {
    file_.close();
    remove_file(name_);
    clear_partial_output();
}

}  // namespace quibrel::platform
