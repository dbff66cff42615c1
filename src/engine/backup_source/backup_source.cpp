#include "engine/backup_source/backup_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "common/text.h"
#include "platform/system/environment.h"
#include "platform/system/file_descriptor.h"
#include "platform/system/os_error.h"
#include "platform/system/random_name.h"
#include "platform/system/regular_file.h"
#include "platform/system/write_all.h"

namespace engine {
namespace {

constexpr std::size_t STREAM_BUFFER_SIZE = 8192;
constexpr int EXTRACTION_FOLDER_ATTEMPTS = 100;

// The reader's description of a libzip error, in the forms the rest of the program shows.
std::string describe_zip_error(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string detail = zip_error_strerror(&error);
  zip_error_fini(&error);
  switch (code) {
    case ZIP_ER_CRC:
      return "Invalid checksum";
    case ZIP_ER_ZLIB:
    case ZIP_ER_COMPRESSED_DATA:
      return "corrupt deflate stream";
    case ZIP_ER_READ:
    case ZIP_ER_EOF:  // the archive ends inside the entry's data
    case ZIP_ER_SEEK:
    case ZIP_ER_TELL:
    case ZIP_ER_OPEN:
    case ZIP_ER_MEMORY:
      return "i/o error";
    case ZIP_ER_NOENT:
    case ZIP_ER_DELETED:
      return "specified file not found in archive";
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD:
      return "provided password is incorrect";
    case ZIP_ER_COMPNOTSUPP:
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_MULTIDISK:
    case ZIP_ER_OPNOTSUPP:
      return "unsupported Zip archive: " + detail;
    default:
      // NOZIP, INCONS and anything else libzip rejects.
      return "invalid Zip archive: " + detail;
  }
}

class Archive {
 public:
  explicit Archive(zip_t* archive) : archive_(archive) {}
  ~Archive() {
    if (archive_) zip_discard(archive_);
  }
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;
  zip_t* get() const { return archive_; }

 private:
  zip_t* archive_;
};

class Entry {
 public:
  Entry() = default;
  explicit Entry(zip_file_t* file) : file_(file) {}
  ~Entry() { close(); }
  Entry(Entry&& other) noexcept : file_(other.file_) { other.file_ = nullptr; }
  Entry& operator=(Entry&& other) noexcept {
    if (this != &other) {
      close();
      file_ = other.file_;
      other.file_ = nullptr;
    }
    return *this;
  }
  zip_file_t* get() const { return file_; }
  explicit operator bool() const { return file_ != nullptr; }

 private:
  void close() {
    if (file_) zip_fclose(file_);
    file_ = nullptr;
  }
  zip_file_t* file_ = nullptr;
};

// The final component of an entry name written on any system: both separators count,
// so nothing in the name can point outside the extraction folder.
std::string output_file_name(std::string_view entry_name) {
  auto separator = entry_name.find_last_of("/\\");
  std::string_view last = separator == std::string_view::npos ? entry_name : entry_name.substr(separator + 1);
  if (last.empty() || last == "." || last == "..") return std::string(FALLBACK_BACKUP_NAME);
  return std::string(last);
}

bool has_backup_suffix(std::string_view name) { return common::to_lower_full(name).ends_with(".bak"); }

// Streams the entry's data into a new file of the extraction folder, held from its creation on.
common::Result<platform::HeldRunFile> write_entry(const Entry& entry, const platform::HeldRunFile& folder,
                                                  const std::string& name) {
  // Nothing planted under this name is written through, and the backup is the user's alone,
  // whatever the umask (the temporary folder may be shared).
  auto made =
      platform::create_run_file(folder.fd(), std::filesystem::path(folder.path()) / name, platform::RunFileKind::File);
  if (!made) return common::fail(platform::os_error_text(made.error()));
  platform::HeldRunFile held = std::move(made).value();
  auto fail_and_remove = [&held](std::string error) -> common::Result<platform::HeldRunFile> {
    held.remove();
    return common::fail(std::move(error));
  };
  // Written through a second descriptor, whose close reports a write the kernel could not complete.
  platform::FileDescriptor output(::fcntl(held.fd(), F_DUPFD_CLOEXEC, 0));
  if (output.get() < 0) return fail_and_remove(platform::os_error_text(errno));
  char buffer[STREAM_BUFFER_SIZE];
  for (;;) {
    zip_int64_t read = zip_fread(entry.get(), buffer, sizeof buffer);
    if (read < 0) return fail_and_remove(describe_zip_error(zip_error_code_zip(zip_file_get_error(entry.get()))));
    if (read == 0) break;
    auto written = platform::write_all(output.get(), std::string_view(buffer, static_cast<std::size_t>(read)));
    if (!written) return fail_and_remove(written.error());
  }
  if (output.close_now() != 0) return fail_and_remove(platform::os_error_text(errno));
  return held;
}

}  // namespace

bool is_zip_source(std::string_view source_path) {
  std::string lowered = common::to_lower_full(source_path);
  return lowered.size() >= 4 && lowered.ends_with(".zip");
}

common::Result<platform::HeldRunFile> create_extraction_folder() {
  std::filesystem::path parent = platform::temporary_folder();
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  if (milliseconds < 0) milliseconds = 0;
  std::string name = std::string(EXTRACTION_FOLDER_PREFIX) + std::to_string(milliseconds);

  std::error_code error;
  std::filesystem::create_directories(parent, error);
  if (error) return common::fail("Cannot create temp dir: " + platform::os_error_text(error));
  platform::FileDescriptor parent_fd(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (parent_fd.get() < 0) return common::fail("Cannot create temp dir: " + platform::os_error_text(errno));
  // The temporary folder is usually shared between users, and the first name is easy to
  // guess: a folder already there is never used (it may be planted, linked, or another run's),
  // only one this call creates. Further names carry a random part nobody can prepare.
  for (int attempt = 0; attempt < EXTRACTION_FOLDER_ATTEMPTS; ++attempt) {
    std::filesystem::path folder = parent / (attempt == 0 ? name : name + "_" + platform::random_name_part());
    auto made = platform::create_run_file(parent_fd.get(), folder, platform::RunFileKind::Folder);
    if (made) return std::move(made).value();
    if (made.error() != EEXIST) return common::fail("Cannot create temp dir: " + platform::os_error_text(made.error()));
  }
  return common::fail("Cannot create temp dir: " + platform::os_error_text(EEXIST));
}

common::Result<ExtractedBackup> extract_backup_from_zip(const std::string& source_path) {
  // Never blocks on a FIFO or reads a device without end: only a regular file is opened.
  platform::FileDescriptor source(platform::open_regular_file(source_path, O_RDONLY));
  if (source.get() < 0) return common::fail("Cannot open zip file: " + platform::os_error_text(errno));

  // libzip treats an empty file as a new, empty archive; as a source it is simply not a ZIP archive.
  struct stat source_info {};
  if (::fstat(source.get(), &source_info) == 0 && source_info.st_size == 0) {
    return common::fail("Corrupt zip archive: " + describe_zip_error(ZIP_ER_NOZIP));
  }

  int open_error = 0;
  zip_t* opened = zip_fdopen(source.get(), ZIP_RDONLY, &open_error);
  if (!opened) return common::fail("Corrupt zip archive: " + describe_zip_error(open_error));
  source.take();  // zip_fdopen closed it on success
  Archive archive(opened);

  zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  Entry entry;
  std::string entry_name;
  for (zip_int64_t index = 0; index < count; ++index) {
    Entry candidate(zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(index), 0));
    if (!candidate) continue;  // encrypted, unsupported method, ...: not usable, not worth a word
    const char* name = zip_get_name(archive.get(), static_cast<zip_uint64_t>(index), ZIP_FL_ENC_GUESS);
    if (name && has_backup_suffix(name)) {
      entry = std::move(candidate);
      entry_name = name;
      break;
    }
  }
  if (!entry) return common::fail(std::string("No .bak file found inside the ZIP archive."));
  // Nothing has been read from the chosen entry yet, so its data starts at the beginning.

  auto folder = create_extraction_folder();
  if (!folder) return common::fail(folder.error());
  platform::HeldRunFile held_folder = std::move(folder).value();
  auto written = write_entry(entry, held_folder, output_file_name(entry_name));
  if (!written) {
    // A failure leaves nothing behind (a partial file of a large entry could fill the temporary
    // folder for good).
    held_folder.remove();
    return common::fail(written.error());
  }
  std::filesystem::path output_path = written->path();
  return ExtractedBackup{std::move(output_path), std::move(entry_name), std::move(held_folder),
                         std::move(written).value()};
}

void remove_extracted_backup(ExtractedBackup& extracted) {
  extracted.held_file.remove();
  extracted.held_folder.remove();
}

}  // namespace engine
