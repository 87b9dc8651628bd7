#pragma once

// The page files: index.html for every address that names no file, built assets with a
// one-year immutable cache header, and nothing from outside the web folder, whatever the
// path or a symbolic link inside the folder says.

#include <filesystem>
#include <string_view>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace tolvane::api {

// Immutable after construction; any thread may serve.
class PageFiles {
 public:
  explicit PageFiles(const std::filesystem::path& web_dir);

  // Answers GET `request` for `path` (the URL path without its leading slash, already
  // percent-decoded). A file is read a block at a time as the client takes it, never held
  // whole; only a request for ranges of it reads it whole, for the library to cut.
  void serve(std::string_view path, const httplib::Request& request, httplib::Response& response) const;

 private:
  std::filesystem::path root_;  // canonical, so resolved files can be compared with it
};

// Content type by file name; application/octet-stream for unknown endings.
std::string_view content_type_for(const std::filesystem::path& file);

}  // namespace tolvane::api
