/*
 * Runs a private sway and questions it over its IPC socket. The constructor writes the settings,
 * starts the server as nobody and returns once both of its sockets exist, so later calls can
 * connect at once. Each command or tree query goes through ask, which opens a connection for one
 * message and one reply. window parses the tree reply as JSON and searches it for the node of a
 * process. Failures to start, connect or parse are thrown as runtime_error.
 */
#include "wayland.h"

#include <json-glib/json-glib.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <vector>

namespace fs = std::filesystem;

namespace {

// sway's IPC message types.
constexpr unsigned run_command = 0;
constexpr unsigned get_tree = 4;

// Makes `runtime` the unprivileged user's, as a runtime directory must be its user's, and writes
// sway's settings into it.
fs::path write_config(const TempDir& runtime, const std::string& config) {
    // The strings of `entry` live in `buffer`. An unknown user is no error to getpwnam_r: it
    // returns 0 and leaves `nobody` null, so both are checked.
    passwd entry{};
    passwd* nobody = nullptr;
    std::array<char, 4096> buffer;
    if (getpwnam_r("nobody", &entry, buffer.data(), buffer.size(), &nobody) != 0 ||
        nobody == nullptr || chown(runtime.path().c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
        throw std::runtime_error("cannot hand the runtime directory to nobody");
    }
    fs::permissions(runtime.path(), fs::perms::owner_all);
    fs::path path = runtime.path() / "config";
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before sway is started with it.
    std::ofstream(path) << "xwayland disable\noutput HEADLESS-1 resolution 1024x768\n" << config;
    return path;
}

// A connection to sway's IPC socket, closed when it goes out of scope.
class Connection {
  public:
    explicit Connection(const fs::path& socket_path)
        : fd_(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Copying one byte less than the field holds into a zeroed address keeps the path
        // null-terminated.
        std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
        if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            // A constructor that throws gets no destructor call, so the descriptor has to be
            // closed here.
            if (fd_ >= 0) {
                close(fd_);
            }
            throw std::runtime_error("cannot reach sway");
        }
    }
    // A copy would close the same descriptor a second time.
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }

    void write_all(const std::string& bytes) {
        // A stream socket may take part of the bytes: if 10 of 14 are written, the next turn
        // starts at offset 10 with 4 left.
        for (size_t done = 0; done < bytes.size();) {
            ssize_t written = write(fd_, bytes.data() + done, bytes.size() - done);
            if (written <= 0) {
                throw std::runtime_error("cannot write to sway");
            }
            done += written;
        }
    }

    std::string read_exactly(size_t size) {
        std::string bytes(size, '\0');
        for (size_t done = 0; done < size;) {
            ssize_t count = read(fd_, bytes.data() + done, size - done);
            // Zero means that sway closed the connection early, which fails like an error, as the
            // caller needs the full size.
            if (count <= 0) {
                throw std::runtime_error("cannot read from sway");
            }
            done += count;
        }
        return bytes;
    }

  private:
    int fd_;
};

// Absent and null members both become an empty string. The pointer otherwise belongs to the JSON
// tree and must be copied before the parser goes.
const char* member_string(JsonObject* node, const char* name) {
    return json_object_has_member(node, name) && !json_object_get_null_member(node, name)
               ? json_object_get_string_member(node, name)
               : "";
}

// The node of sway's tree, below `node`, that is the toplevel of process `pid`.
JsonObject* find_window(JsonObject* node, pid_t pid) {
    // The presence of app_id is enough; a null one still matches and is later read as empty.
    if (json_object_has_member(node, "pid") && json_object_get_int_member(node, "pid") == pid &&
        json_object_has_member(node, "app_id")) {
        return node;
    }
    // sway keeps floating windows in a list apart from the tiled ones. The search is depth-first
    // and the first match ends it.
    for (const char* children : {"nodes", "floating_nodes"}) {
        if (!json_object_has_member(node, children)) {
            continue;
        }
        JsonArray* array = json_object_get_array_member(node, children);
        for (guint i = 0; i < json_array_get_length(array); ++i) {
            if (JsonObject* found = find_window(json_array_get_object_element(array, i), pid)) {
                return found;
            }
        }
    }
    return nullptr;
}

}  // namespace

// Members are built in the order the class declares them: the directory, then the settings in it,
// then the server that reads them. The empty display variables keep sway from seeing a surrounding
// desktop.
Sway::Sway(const std::string& config)
    : config_(write_config(runtime_, config)),
      server_({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "sway", "-c",
               config_.string()},
              {{"XDG_RUNTIME_DIR", runtime_.path()},
               {"SWAYSOCK", runtime_.path() / "ipc"},
               {"WLR_BACKENDS", "headless"},
               {"WLR_RENDERER", "pixman"},
               {"WLR_LIBINPUT_NO_DEVICES", "1"},
               {"DISPLAY", ""},
               {"WAYLAND_DISPLAY", ""}},
              runtime_.path(), {.err = discarded}) {
    // sway names its socket for the first free number; in a directory of its own, that is 1.
    bool ready = wait_until([&] {
        // Clients need the first socket and ask needs the second.
        return fs::exists(runtime_.path() / "wayland-1") && fs::exists(runtime_.path() / "ipc") &&
               server_.running();
    });
    if (!ready) {
        throw std::runtime_error("sway did not start");
    }
    wayland_display_ = "wayland-1";
}

std::map<std::string, std::string> Sway::client_env() const {
    return {{"WAYLAND_DISPLAY", wayland_display_},
            {"XDG_RUNTIME_DIR", runtime_.path()},
            {"DISPLAY", ""}};
}

bool Sway::command(const std::string& command) {
    // The reply is searched as text, spacing included, not parsed.
    return ask(run_command, command).find("\"success\": true") != std::string::npos;
}

std::optional<SwayWindow> Sway::window(pid_t pid) {
    std::string tree = ask(get_tree, "");
    // The parser owns every node and string found below; SwayWindow copies the strings before it
    // is released.
    std::unique_ptr<JsonParser, decltype(&g_object_unref)> parser(json_parser_new(),
                                                                  g_object_unref);
    if (!json_parser_load_from_data(parser.get(), tree.data(), tree.size(), nullptr)) {
        throw std::runtime_error("sway's tree is not JSON");
    }
    JsonObject* node = find_window(json_node_get_object(json_parser_get_root(parser.get())), pid);
    if (node == nullptr) {
        return std::nullopt;
    }
    JsonObject* area = json_object_get_object_member(node, "window_rect");
    return SwayWindow{member_string(node, "name"),
                      member_string(node, "app_id"),
                      member_string(node, "shell"),
                      member_string(node, "type"),
                      int(json_object_get_int_member(area, "width")),
                      int(json_object_get_int_member(area, "height"))};
}

std::string Sway::ask(unsigned type, const std::string& payload) {
    // A new connection for each message means that no earlier reply can be waiting in it.
    Connection sway(runtime_.path() / "ipc");
    // A message is the magic string, the payload's length and the type, then the payload.
    std::uint32_t header[2] = {std::uint32_t(payload.size()), type};
    // A tree query has an empty payload, so it is 6 bytes of magic and 8 of header, 14 in all,
    // with length 0 and type 4.
    sway.write_all("i3-ipc" + std::string(reinterpret_cast<char*>(header), sizeof header) +
                   payload);
    std::string reply_header = sway.read_exactly(6 + sizeof header);
    // The reply's header has the same layout, so header[0] now holds the length of the reply's
    // payload. Copying avoids a misaligned read at offset 6.
    std::memcpy(header, reply_header.data() + 6, sizeof header);
    return sway.read_exactly(header[0]);
}
