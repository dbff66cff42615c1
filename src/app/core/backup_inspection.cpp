#include "app/core/backup_inspection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "common/text.h"
#include "platform/system/os_error.h"
#include "platform/system/regular_file.h"

namespace app {
namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool read_metadata(const std::string& path, struct stat& info) {
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  return ::stat(path.c_str(), &info) == 0;
}

std::string zip_error_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// Whether the name, lower-cased, ends with ".bak". Trailing ASCII lower-cases on its own, so the
// full Unicode mapping is needed only when one of the last four bytes is not ASCII.
bool lower_case_ends_with_bak(std::string_view name) {
  if (name.size() >= 4) {
    std::string_view tail = name.substr(name.size() - 4);
    bool ascii = true;
    for (char c : tail) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) return common::ascii_lower(tail) == ".bak";
  }
  return common::to_lower_full(name).ends_with(".bak");
}

struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};

struct ChosenEntry {
  std::string name;
  std::uint64_t size = 0;
};

// Either the chosen entry or the problem text.
std::variant<ChosenEntry, std::string> inspect_zip(const std::string& path) {
  // Only a regular file is opened, and libzip reads that same descriptor: a FIFO or a device
  // typed into the field would otherwise block the window or be read without end.
  int fd = platform::open_regular_file(path, O_RDONLY);
  if (fd < 0) return "Cannot open zip file: " + platform::os_error_text(errno);
  // libzip takes an empty file for a new, empty archive; here it is simply not a ZIP archive.
  struct stat info {};
  if (::fstat(fd, &info) == 0 && info.st_size == 0) {
    ::close(fd);
    return "Corrupt zip archive: " + zip_error_text(ZIP_ER_NOZIP);
  }
  int error_code = 0;
  std::unique_ptr<zip_t, ArchiveCloser> archive(zip_fdopen(fd, ZIP_RDONLY, &error_code));
  if (!archive) {
    ::close(fd);  // zip_fdopen takes the descriptor only when it succeeds
    return "Corrupt zip archive: " + zip_error_text(error_code);
  }
  zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    // The name is checked before the entry is opened: the same entry is chosen, and archives
    // with thousands of other entries stay quick to inspect at every keystroke.
    const char* name = zip_get_name(archive.get(), index, ZIP_FL_ENC_GUESS);
    if (name == nullptr || !lower_case_ends_with_bak(name)) continue;
    zip_file_t* entry = zip_fopen_index(archive.get(), index, 0);
    if (entry == nullptr) continue;  // encrypted, unsupported method, damaged header
    zip_fclose(entry);
    {
      zip_stat_t stat;
      zip_stat_init(&stat);
      std::uint64_t size = 0;
      if (zip_stat_index(archive.get(), index, 0, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE)) size = stat.size;
      return ChosenEntry{name, size};
    }
  }
  return std::string(NO_BAK_IN_ZIP_TEXT);
}

bool is_trim_character(std::string_view rest) { return rest.starts_with('_') || rest.starts_with('-'); }

// Trims white space, "_" and "-" at both ends, in any mix.
std::string_view trim_name(std::string_view text) {
  while (true) {
    std::string_view before = text;
    text = common::trim_white_space(text);
    while (!text.empty() && is_trim_character(text)) text.remove_prefix(1);
    while (!text.empty() && (text.back() == '_' || text.back() == '-')) text.remove_suffix(1);
    if (text == before) return text;
  }
}

// Where in the text the earliest suffix begins, comparing in lower case; each code point is
// lowered on its own so that an offset in the lowered text maps back to the text itself.
std::size_t earliest_suffix(std::string_view text) {
  std::string lowered;
  std::vector<std::size_t> origin;  // origin[k]: offset in text of the code point that produced lowered[k]
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t length = 1;
    auto lead = static_cast<unsigned char>(text[i]);
    if (lead >= 0xF0)
      length = 4;
    else if (lead >= 0xE0)
      length = 3;
    else if (lead >= 0xC0)
      length = 2;
    if (i + length > text.size() || !common::is_valid_utf8(text.substr(i, length))) length = 1;
    std::string piece = common::to_lower_full(text.substr(i, length));
    lowered += piece;
    origin.insert(origin.end(), piece.size(), i);
    i += length;
  }
  std::size_t cut = text.size();
  for (std::string_view suffix : DATABASE_NAME_SUFFIXES) {
    std::size_t at = lowered.find(suffix);
    if (at != std::string::npos && origin[at] < cut) cut = origin[at];
  }
  return cut;
}

}  // namespace

std::optional<std::string_view> last_path_component(std::string_view path) {
  std::optional<std::string_view> last;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && is_separator(path[i])) ++i;
    std::size_t start = i;
    while (i < path.size() && !is_separator(path[i])) ++i;
    std::string_view component = path.substr(start, i - start);
    if (component.empty() || component == ".") continue;
    last = component;
  }
  if (last && *last == "..") return std::nullopt;
  return last;
}

std::string_view file_stem(std::string_view component) {
  std::size_t dot = component.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return component;
  return component.substr(0, dot);
}

std::string lower_case_extension(std::string_view path) {
  auto component = last_path_component(path);
  if (!component) return {};
  std::size_t dot = component->rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string_view extension = component->substr(dot + 1);
  if (!common::is_valid_utf8(extension)) return {};
  return common::to_lower_full(extension);
}

void derive_database_name(AppState& state, std::string_view name) {
  if (!common::is_blank(state.target_database)) return;
  std::string_view stem = name;
  if (auto component = last_path_component(name)) {
    std::string_view candidate = file_stem(*component);
    if (common::is_valid_utf8(candidate)) stem = candidate;
  }
  std::string_view work = stem.substr(0, earliest_suffix(stem));
  std::string_view result = trim_name(work);
  state.target_database = std::string(result.empty() ? stem : result);
}

void select_backup_file(AppState& state, std::string path) {
  state.source_path = std::move(path);
  const std::string& p = state.source_path;
  struct stat info {};
  if (!read_metadata(p, info)) {
    state.source_info = FILE_MISSING_TEXT;
    return;
  }
  std::uint64_t length = 0;
  if (read_metadata(p, info) && S_ISREG(info.st_mode)) length = static_cast<std::uint64_t>(info.st_size);
  std::string size = common::format_megabytes(length);
  std::string extension = lower_case_extension(p);

  if (extension == "zip") {
    auto found = inspect_zip(p);
    if (auto* entry = std::get_if<ChosenEntry>(&found)) {
      state.source_info = "ZIP Archive (" + size + " MB) -> Contains: '" + entry->name + "' (" +
                          common::format_megabytes(entry->size) + " MB). Auto-extraction ready.";
      derive_database_name(state, entry->name);
    } else {
      state.source_info = "ZIP Archive (" + size + " MB) -> Warning: " + std::get<std::string>(found);
    }
  } else if (extension == "bak") {
    state.source_info = "SQL Server Backup File (" + size + " MB) -> Direct restore ready.";
    if (auto component = last_path_component(p)) {
      std::string_view stem = file_stem(*component);
      if (common::is_valid_utf8(stem)) derive_database_name(state, stem);
    }
  } else {
    state.source_info = "File (" + size + " MB) -> Warning: Unexpected extension '" + extension + "'.";
  }
}

}  // namespace app
