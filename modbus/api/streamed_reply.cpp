#include "api/streamed_reply.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include <memory>
#include <vector>

namespace tolvane::api {

namespace {

// A file being sent; closed when the reply is done.
class OpenFile {
 public:
  OpenFile(int fd, std::size_t size) : fd_(fd), size_(size) {}
  ~OpenFile() { close_file(); }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  std::size_t size() const { return size_; }

  // Sends up to one block from `offset`; false when the file gives nothing there any more or
  // the client does not take it.
  bool send_block(std::size_t offset, std::size_t length, httplib::DataSink& sink) {
    if (block_.empty()) block_.resize(FILE_BLOCK_BYTES);
    const std::size_t wanted = std::min(length, block_.size());
    const ssize_t got = pread(fd_, block_.data(), wanted, static_cast<off_t>(offset));
    if (got <= 0) return false;
    sent_ += static_cast<std::size_t>(got);
    return sink.write(block_.data(), static_cast<std::size_t>(got));
  }

  // Closes the file and frees the block, so that nothing of the reply is left when the
  // memory is given back.
  void finish() {
    close_file();
    block_ = {};
    if (sent_ >= LARGE_REPLY_BYTES) give_memory_back();
  }

 private:
  void close_file() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  int fd_;
  const std::size_t size_;
  std::vector<char> block_;
  std::size_t sent_ = 0;
};

// A text being made; the maker is dropped when the reply is done.
struct Making {
  NextPiece next;
  std::size_t sent = 0;
};

}  // namespace

void send_in_pieces(httplib::Response& response, const std::string& content_type, NextPiece next) {
  auto making = std::make_shared<Making>(Making{std::move(next), 0});
  response.status = 200;
  response.set_chunked_content_provider(
      content_type,
      [making](std::size_t, httplib::DataSink& sink) {
        // The library does not catch here: an exception would end the worker's thread.
        try {
          const std::string piece = making->next();
          if (piece.empty()) {
            sink.done();
            return true;
          }
          making->sent += piece.size();
          return sink.write(piece.data(), piece.size());
        } catch (...) {
          return false;
        }
      },
      [making](bool) {
        making->next = nullptr;
        if (making->sent >= LARGE_REPLY_BYTES) give_memory_back();
      });
}

bool send_file(httplib::Response& response, const std::filesystem::path& file, const std::string& content_type) {
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(fd);
    return false;
  }
  response.status = 200;
  if (status.st_size == 0) {
    // An announced length of 0 would make the library send without a length at all.
    close(fd);
    response.set_content("", content_type);
    return true;
  }
  auto open_file = std::make_shared<OpenFile>(fd, static_cast<std::size_t>(status.st_size));
  response.set_content_provider(
      open_file->size(), content_type,
      [open_file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        return open_file->send_block(offset, length, sink);
      },
      [open_file](bool) { open_file->finish(); });
  return true;
}

void give_memory_back() { malloc_trim(0); }

}  // namespace tolvane::api
