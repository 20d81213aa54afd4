#pragma once
// Owners of open files: a descriptor, and a stdio stream.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <utility>

namespace vl {

// Owns one file descriptor and closes it when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Hands the descriptor over (to a stream, or to a close whose result counts).
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

struct FileStreamCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
// Owns one stdio stream and closes it when it goes; release() it to check the close.
using UniqueFile = std::unique_ptr<std::FILE, FileStreamCloser>;

}  // namespace vl
