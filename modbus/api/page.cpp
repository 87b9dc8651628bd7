/*
 * Serves the page files under `root_`. `serve` refuses api/ paths and any path with a leading
 * slash, a NUL or a ".." segment. It then resolves the file canonically and requires it to stay
 * under `root_`. Any path that names no regular file gets index.html instead. Files go out through
 * `send_file` with the type from `content_type_for`. Paths under assets/ get a year-long immutable
 * cache header, and everything else gets no-cache.
 */
#include "api/page.hpp"

#include <httplib.h>

#include <algorithm>

#include "api/streamed_reply.hpp"

namespace tolvane::api {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view INDEX = "index.html";
constexpr std::string_view ASSET_CACHE = "public, max-age=31536000, immutable";

// Paths that name something above or beside the folder are refused before the file system
// is asked; symbolic links are caught afterwards by comparing resolved paths.
bool stays_inside(std::string_view path) {
  // A leading slash or a NUL byte is refused outright.
  if (path.starts_with('/') || path.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  // Written as `<=` so the segment after the last slash is checked too: for "a/.." the loop tests
  // "a", then "..", and refuses the path.
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (path.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

bool is_within(const fs::path& file, const fs::path& root) {
  // `mismatch` compares whole path elements. It is true only when all of root's elements lead the
  // file's path and at least one element follows, so root itself is not within itself.
  const auto [root_end, file_at] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  return root_end == root.end() && file_at != file.end();
}

void not_found(httplib::Response& response) {
  response.status = 404;
  response.set_content("Not found", "text/plain; charset=utf-8");
}

}  // namespace

std::string_view content_type_for(const fs::path& file) {
  static constexpr std::pair<std::string_view, std::string_view> TYPES[] = {
      {".html", "text/html; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},            {".map", "application/json"},
      {".svg", "image/svg+xml"},                {".png", "image/png"},
      {".jpg", "image/jpeg"},                   {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},                    {".ico", "image/x-icon"},
      {".webp", "image/webp"},                  {".woff", "font/woff"},
      {".woff2", "font/woff2"},                 {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},    {".wasm", "application/wasm"},
  };
  const std::string extension = file.extension().string();
  for (const auto& [ending, type] : TYPES) {
    if (extension == ending) return type;
  }
  return "application/octet-stream";
}

PageFiles::PageFiles(const fs::path& web_dir) {
  std::error_code error;
  // `weakly_canonical` accepts a folder that does not exist, and failures are kept in `error`
  // instead of thrown.
  root_ = fs::weakly_canonical(fs::absolute(web_dir, error), error);
}

void PageFiles::serve(std::string_view path, httplib::Response& response) const {
  if (path.starts_with("api/")) return not_found(response);
  if (path.empty()) path = INDEX;
  if (!stays_inside(path)) return not_found(response);

  std::error_code error;
  fs::path file = fs::canonical(root_ / fs::path(path), error);
  // The file is allowed to be the root itself at this point; that case then fails the regular-file
  // test and falls back to the index.
  if (!error && file != root_ && !is_within(file, root_)) return not_found(response);  // a link leading out
  std::string_view served = path;
  if (error || !fs::is_regular_file(file, error)) {
    // Addresses that name no file are the page's own (deep links): they all load the page.
    served = INDEX;
    file = fs::canonical(root_ / INDEX, error);
    if (error || !is_within(file, root_)) return not_found(response);
  }

  const std::string type(content_type_for(file));
  if (!send_file(response, file, type)) return not_found(response);
  // The cache header follows the requested path, not the file sent: "assets/gone.js" falls back to
  // index.html with no-cache.
  response.set_header("Cache-Control", std::string(served.starts_with("assets/") ? ASSET_CACHE : "no-cache"));
}

}  // namespace tolvane::api
