/*
 * Asks the running desktop to show one entry, and falls back to opening the folder that holds it.
 * The path is made absolute, checked to exist and turned into a file URI, which goes out as a
 * ShowItems call on the session bus. Only when that call fails does the parent folder's URI go to
 * open_folder. The replaceable opener is the one piece of shared state and has its own mutex.
 */
#include "platform/filemanager.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <string>

#include "platform/fs.h"

namespace penvik {
namespace {

constexpr const char* kBusName = "org.freedesktop.FileManager1";
constexpr const char* kObjectPath = "/org/freedesktop/FileManager1";
constexpr const char* kInterface = "org.freedesktop.FileManager1";
// A file manager started on demand by the bus may take a while to answer.
constexpr int kCallTimeoutMs = 10'000;

struct Opener {
  std::mutex mutex;
  std::function<Status(std::string_view)> fn;
};
Opener& opener() {
  static Opener o;
  return o;
}

// Takes the error over: its text is copied before it is freed, and a null error gives a fixed
// text.
std::string take_error_text(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

std::optional<std::string> file_uri(const std::filesystem::path& path) {
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (!uri) {
    if (error) g_error_free(error);
    return std::nullopt;
  }
  std::string out(uri);
  g_free(uri);
  return out;
}

// Blocks until the file manager answers or the timeout passes. g_variant_new uses up the builder
// and the call takes the floating parameters, so neither is freed here.
Status show_items(const std::string& uri) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return fail(take_error_text(error));
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", uri.c_str());
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kBusName, kObjectPath, kInterface, "ShowItems", g_variant_new("(ass)", &uris, ""),
      nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  g_object_unref(bus);
  if (!reply) return fail(take_error_text(error));
  g_variant_unref(reply);
  return {};
}

Status open_folder(const std::string& uri) {
  std::function<Status(std::string_view)> fn;
  {
    // Copied under the lock but called after it, so an opener may itself set another one without a
    // deadlock.
    std::lock_guard lock(opener().mutex);
    fn = opener().fn;
  }
  if (fn) return fn(uri);
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    return fail(take_error_text(error));
  }
  return {};
}

}  // namespace

Status show_in_file_manager(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return fail(errno_text(ec.value()));
  // lstat looks at the entry itself, so a link whose target is gone can still be shown.
  if (auto st = file_system().lstat(absolute); !st) return fail(errno_text(st.error()));
  auto uri = file_uri(absolute);
  if (!uri) return fail(errno_text(EINVAL));
  if (show_items(*uri)) return {};
  auto folder = file_uri(absolute.parent_path());
  if (!folder) return fail(errno_text(EINVAL));
  return open_folder(*folder);
}

void set_folder_opener_for_testing(std::function<Status(std::string_view)> fn) {
  std::lock_guard lock(opener().mutex);
  opener().fn = std::move(fn);
}

}  // namespace penvik
