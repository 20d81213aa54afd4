#include "utils/sha256.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <vector>

#include <openssl/evp.h>

#include "utils/unique_fd.h"

namespace vl {

namespace {

// Large enough that the digest, not the system calls, sets the pace.
constexpr std::size_t BLOCK_SIZE = 1 << 20;

struct DigestContextFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextFree>;

std::string to_lower_hex(const unsigned char* digest, unsigned int length) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    hex += DIGITS[digest[i] >> 4];
    hex += DIGITS[digest[i] & 0x0f];
  }
  return hex;
}

Result<DigestContext> start_digest() {
  DigestContext ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return fail("SHA-256 is not available");
  return ctx;
}

Result<std::string> finish_digest(EVP_MD_CTX* ctx) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx, digest.data(), &length) != 1) return fail("SHA-256 digest failed");
  return to_lower_hex(digest.data(), length);
}

}  // namespace

Result<std::string> sha256_of_descriptor(int fd, std::stop_token stop) {
  auto ctx = start_digest();
  if (!ctx) return std::unexpected(ctx.error());
  std::vector<unsigned char> block(BLOCK_SIZE);
  for (;;) {
    if (stop.stop_requested()) return fail("stopped");
    const ssize_t got = ::read(fd, block.data(), block.size());
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(system_error_text(errno));
    }
    if (EVP_DigestUpdate(ctx->get(), block.data(), static_cast<std::size_t>(got)) != 1) {
      return fail("SHA-256 digest failed");
    }
  }
  return finish_digest(ctx->get());
}

Result<std::string> sha256_of_file(const std::filesystem::path& path, std::stop_token stop) {
  // Non-blocking open so that a pipe planted under a listed name cannot hold the caller.
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!file) return fail(system_error_text(errno));
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return fail(system_error_text(errno));
  if (S_ISDIR(info.st_mode)) return fail(system_error_text(EISDIR));
  if (!S_ISREG(info.st_mode)) return fail("Not a regular file");
  ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  return sha256_of_descriptor(file.get(), std::move(stop));
}

}  // namespace vl
