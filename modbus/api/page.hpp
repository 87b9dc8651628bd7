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

  // Answers a GET for `path` (the URL path without its leading slash, already
  // percent-decoded). A file is read a block at a time as the client takes it, never held
  // whole, and always sent whole: requests reach the routes without their Range fields.
  void serve(std::string_view path, httplib::Response& response) const;

 private:
  std::filesystem::path root_;  // canonical, so resolved files can be compared with it
};

// Content type by file name; application/octet-stream for unknown endings.
std::string_view content_type_for(const std::filesystem::path& file);

}  // namespace tolvane::api
