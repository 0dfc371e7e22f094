// A session bus of the test's own (a dbus-daemon in a temporary folder) and a
// connection to it that plays the desktop's part: it can own the
// StatusNotifierWatcher name, calls the tray's item and menu like a panel,
// and records the signals they send. Everything here runs on the test's
// thread; Pump dispatches what arrived.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "support/temp_dir.h"

namespace qb::testing {

// Sends what is still queued and closes the connection before giving up the reference.
struct BusUnref {
  void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
// Releasing a slot also takes its handler off the bus.
struct SlotUnref {
  void operator()(sd_bus_slot* s) const { sd_bus_slot_unref(s); }
};
struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using BusPtr = std::unique_ptr<sd_bus, BusUnref>;
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotUnref>;
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

// Holds the error of one sd-bus call and frees its strings at the end. Use a new one for each call
// and do not copy it, since two copies would free the same strings.
struct BusError {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  ~BusError() { sd_bus_error_free(&e); }
  // Prefers the error the other side sent; without one, r is a negative errno and is turned round,
  // so -2 is reported as errno 2.
  base::Error Of(const std::string& what, int r) const {
    if (sd_bus_error_is_set(&e)) return base::Error::New(what + ": " + e.name + ": " + e.message);
    return base::Error::FromErrno(what, -r);
  }
};

// A dbus-daemon listening in a temporary folder, ended with the object.
class PrivateBusDaemon {
 public:
  // Writes a configuration, starts the daemon with its standard output on a pipe and waits for the
  // address it prints. The address must be read back because the configuration names just a
  // folder, in which the daemon picks the socket's name.
  PrivateBusDaemon() {
    std::string config = dir_.Join("bus.conf");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the daemon can read it.
    std::ofstream(config) << "<busconfig>\n"
                             "  <type>session</type>\n"
                             "  <listen>unix:dir="
                          << dir_.path()
                          << "</listen>\n"
                             "  <auth>EXTERNAL</auth>\n"
                             "  <policy context=\"default\">\n"
                             "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                             "    <allow eavesdrop=\"true\"/>\n"
                             "    <allow own=\"*\"/>\n"
                             "  </policy>\n"
                             "</busconfig>\n";
    int out[2];
    // Both ends close by themselves when the daemon is executed; the copy that dup2 makes as
    // descriptor 1 does not inherit the flag and stays open.
    if (pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2 failed";
      return;
    }
    // argv points into these strings, so they must live until execv. They are built before the
    // fork because a child forked from a threaded process should not allocate memory.
    std::string daemon = QB_DBUS_DAEMON, configArg = "--config-file=" + config;
    char* argv[] = {daemon.data(),
                    configArg.data(),
                    const_cast<char*>("--nofork"),
                    const_cast<char*>("--nosyslog"),
                    const_cast<char*>("--print-address"),
                    nullptr};
    // Taken before the fork, so the child can tell whether its parent died before prctl took
    // effect. In that case no signal would come and the child has to leave by itself.
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      // Ends with the test process, also when a sanitizer or a crash ends it
      // without destructors. Its own complaints (an fd limit it may not
      // raise) stay out of the test's output.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      int devnull = open("/dev/null", O_WRONLY);
      dup2(out[1], 1);
      dup2(devnull, 2);
      execv(argv[0], argv);
      // Reached only if execv failed. _exit skips the exit handlers and buffered output that the
      // child copied from the test process.
      _exit(127);
    }
    // With this end left open in the parent, a daemon that died early would never show as end of
    // file on the pipe.
    close(out[1]);
    if (pid_ < 0) {
      close(out[0]);
      ADD_FAILURE() << "cannot start " << daemon;
      pid_ = 0;
      return;
    }
    stdout_ = out[0];
    // The daemon prints its address once it listens.
    char c;
    // Reads one byte at a time and waits up to 10 seconds for each. A newline, a timeout or the
    // end of the pipe ends the loop, and the newline is not kept.
    pollfd p{stdout_, POLLIN, 0};
    while (poll(&p, 1, 10000) == 1 && read(stdout_, &c, 1) == 1 && c != '\n') address_ += c;
    EXPECT_FALSE(address_.empty()) << QB_DBUS_DAEMON << " printed no address";
  }
  // Waits for the daemon to end so that no zombie is left. The members go after this body, so the
  // folder with the socket outlasts the daemon.
  ~PrivateBusDaemon() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (stdout_ >= 0) close(stdout_);
  }
  // A copy would signal and wait for the same process a second time.
  PrivateBusDaemon(const PrivateBusDaemon&) = delete;
  PrivateBusDaemon& operator=(const PrivateBusDaemon&) = delete;

  const std::string& Address() const { return address_; }

 private:
  TempDir dir_;
  pid_t pid_ = 0;
  int stdout_ = -1;
  std::string address_;
};

// A menu property's value as the tests compare it; anything else reads as
// monostate.
using MenuValue = std::variant<std::monostate, std::string, bool, int32_t>;
using MenuProps = std::map<std::string, MenuValue>;

struct MenuNode {
  // Stays at -1 until a reply fills it in; the root of a menu has id 0.
  int32_t id = -1;
  MenuProps props;
  std::vector<MenuNode> children;
  // Searches the direct children, not deeper levels. The pointer leads into the vector and is
  // valid as long as that is not changed.
  const MenuNode* Child(int32_t childID) const {
    for (const auto& c : children) {
      if (c.id == childID) return &c;
    }
    return nullptr;
  }
};

// One image of IconPixmap: ARGB32 in network byte order.
struct IconImage {
  int32_t width = 0, height = 0;
  // Copied as received, with no check against the dimensions; a complete 32 by 32 image has 4096
  // bytes.
  std::vector<uint8_t> argb;
};

struct TrayToolTip {
  std::string iconName, title, description;
};

// A signal the item or its menu sent, with what the tests look at.
struct TraySignal {
  std::string member;
  std::map<int32_t, MenuProps> updated;  // ItemsPropertiesUpdated
  uint32_t revision = 0;                 // LayoutUpdated
};

// A watcher's record of one RegisterStatusNotifierItem call.
struct Registration {
  std::string service, sender;
};

// Replies are awaited in place, while incoming calls and signals are handled only when Pump runs.
// The handlers are registered with this object's address, so it must stay where it was
// constructed.
class PanelConnection {
 public:
  static constexpr char kItemPath[] = "/StatusNotifierItem";
  static constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";
  static constexpr char kMenuInterface[] = "com.canonical.dbusmenu";
  static constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";

  explicit PanelConnection(const std::string& address) {
    sd_bus* raw = nullptr;
    // r carries the first failure through the whole constructor: each later step runs only while r
    // is not negative, and a single check at the end reports it.
    int r = sd_bus_new(&raw);
    bus_.reset(raw);
    if (r >= 0) r = sd_bus_set_address(raw, address.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(raw, 1);
    if (r >= 0) r = sd_bus_start(raw);
    sd_bus_slot* slot = nullptr;
    if (r >= 0) {
      r = sd_bus_add_object_vtable(raw, &slot, "/StatusNotifierWatcher", kWatcherName,
                                   kWatcherVtable, this);
      watcher_.reset(slot);
    }
    for (const char* iface : {kItemInterface, kMenuInterface}) {
      if (r < 0) break;
      // Sender, path and member are left open, so signals from every tray on the bus end up in the
      // same list.
      r = sd_bus_match_signal(raw, &slot, nullptr, nullptr, iface, nullptr, onSignal, this);
      matches_.emplace_back(slot);
    }
    EXPECT_GE(r, 0) << "connecting to the private bus: " << strerror(-r);
  }

  // Becomes, or stops being, the desktop's watcher.
  void OwnWatcherName() {
    // Without flags the request neither queues nor replaces, so it fails if another connection
    // owns the name.
    int r = sd_bus_request_name(bus_.get(), kWatcherName, 0);
    EXPECT_GE(r, 0) << strerror(-r);
  }
  void ReleaseWatcherName() {
    int r = sd_bus_release_name(bus_.get(), kWatcherName);
    EXPECT_GE(r, 0) << strerror(-r);
  }

  // Dispatches incoming calls and signals until `done` holds; false after
  // ten seconds without.
  bool Pump(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      int r = sd_bus_process(bus_.get(), nullptr);
      if (r < 0) return false;
      // Something was handled, so the condition is tested again before anything else. The deadline
      // is looked at only when nothing is left to process.
      if (r > 0) continue;
      if (std::chrono::steady_clock::now() > deadline) return false;
      // 50000 microseconds, so a condition that another thread fulfils is noticed within about 50
      // ms even if no message arrives.
      sd_bus_wait(bus_.get(), 50000);
    }
    return true;
  }

  const std::vector<Registration>& Registrations() const { return registrations_; }
  // Gives the list itself rather than a copy, so a test can clear it before the step it wants to
  // observe.
  std::vector<TraySignal>& Signals() { return signals_; }

  bool HasOwner(const std::string& name) {
    MessagePtr reply = callOrFail("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus", "NameHasOwner", "s", name.c_str());
    // sd-bus stores a "b" as an int; a bool would be too small for it.
    int has = 0;
    if (reply) sd_bus_message_read(reply.get(), "b", &has);
    return has != 0;
  }
  std::string Owner(const std::string& name) {
    MessagePtr reply = callOrFail("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus", "GetNameOwner", "s", name.c_str());
    const char* owner = "";
    if (reply) sd_bus_message_read(reply.get(), "s", &owner);
    // owner points into the reply, so the returned string is built before the reply is released.
    // If the call failed the result is empty.
    return owner;
  }

  // Blocks until the answer comes. The arguments pass through C varargs, so they must be plain
  // values that match the type string: a const char* for "s", never a std::string. Messages that
  // arrive meanwhile wait for the next Pump.
  template <class... Args>
  base::Result<MessagePtr> Call(const std::string& dest, const std::string& path, const char* iface,
                                const char* member, const char* types, Args... args) {
    BusError e;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus_.get(), dest.c_str(), path.c_str(), iface, member, &e.e, &reply,
                               types, args...);
    if (r < 0) return e.Of(member, r);
    return MessagePtr(reply);
  }

  std::string StringProperty(const std::string& dest, const char* path, const char* iface,
                             const char* name) {
    BusError e;
    char* value = nullptr;
    // sd-bus allocates the string and the caller frees it. On failure the pointer stays null and
    // the result is empty.
    int r = sd_bus_get_property_string(bus_.get(), dest.c_str(), path, iface, name, &e.e, &value);
    EXPECT_GE(r, 0) << e.Of(name, r).Message();
    std::string out = value ? value : "";
    free(value);
    return out;
  }
  // T must have exactly the size sd-bus writes for the type, for instance int rather than bool for
  // 'b'. A failed call returns zero besides failing the test.
  template <class T>
  T TrivialProperty(const std::string& dest, const char* path, const char* iface, const char* name,
                    char type) {
    BusError e;
    T value{};
    int r = sd_bus_get_property_trivial(bus_.get(), dest.c_str(), path, iface, name, &e.e, type,
                                        &value);
    EXPECT_GE(r, 0) << e.Of(name, r).Message();
    return value;
  }

  std::vector<IconImage> IconPixmap(const std::string& item) {
    std::vector<IconImage> out;
    MessagePtr reply = property(item, kItemPath, kItemInterface, "IconPixmap", "a(iiay)");
    sd_bus_message* m = reply.get();
    if (!m || sd_bus_message_enter_container(m, 'a', "(iiay)") < 0) return out;
    // Entering gives 0 after the last image and a negative number on an error, so both end the
    // loop.
    while (sd_bus_message_enter_container(m, 'r', "iiay") > 0) {
      IconImage img;
      const void* data = nullptr;
      size_t size = 0;
      sd_bus_message_read(m, "ii", &img.width, &img.height);
      sd_bus_message_read_array(m, 'y', &data, &size);
      // data points into the message, which is released on return, so the bytes are copied.
      img.argb.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
      sd_bus_message_exit_container(m);
      out.push_back(std::move(img));
    }
    return out;
  }

  TrayToolTip ToolTip(const std::string& item) {
    TrayToolTip out;
    MessagePtr reply = property(item, kItemPath, kItemInterface, "ToolTip", "(sa(iiay)ss)");
    sd_bus_message* m = reply.get();
    const char *icon = "", *title = "", *description = "";
    // The fields have to be taken in order, so the image array between the icon name and the title
    // is skipped rather than left out.
    if (m && sd_bus_message_enter_container(m, 'r', "sa(iiay)ss") >= 0 &&
        sd_bus_message_read(m, "s", &icon) >= 0 && sd_bus_message_skip(m, "a(iiay)") >= 0) {
      sd_bus_message_read(m, "ss", &title, &description);
    }
    return {icon, title, description};
  }

  // GetLayout of the whole menu, as a panel asks for it before showing it.
  base::Result<MenuNode> Layout(const std::string& item, const std::string& menuPath,
                                uint32_t* revision = nullptr) {
    // The three arguments are parent 0, the root; depth -1, all levels; and an array of property
    // names with length 0, which asks for all properties.
    auto reply = Call(item, menuPath, kMenuInterface, "GetLayout", "iias", 0, -1, 0);
    if (!reply.ok()) return reply.error();
    uint32_t rev = 0;
    MenuNode root;
    if (sd_bus_message_read(reply->get(), "u", &rev) < 0 || readNode(reply->get(), root) < 0) {
      return base::Error::New("GetLayout: a reply of the wrong shape");
    }
    // Written only after the whole reply was read, so a failed call leaves the caller's value
    // alone.
    if (revision) *revision = rev;
    return root;
  }

  // Reads one a{sv} and leaves the message just behind it, so that the caller can go on with the
  // next field. A negative result is the sd-bus error.
  static int readProps(sd_bus_message* m, MenuProps& out) {
    int r = sd_bus_message_enter_container(m, 'a', "{sv}");
    if (r < 0) return r;
    while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
      const char* key = nullptr;
      const char* contents = nullptr;
      char type = 0;
      if ((r = sd_bus_message_read(m, "s", &key)) < 0) return r;
      // A variant can only be entered with the type it holds, so that type is looked up first.
      if ((r = sd_bus_message_peek_type(m, &type, &contents)) < 0) return r;
      if ((r = sd_bus_message_enter_container(m, 'v', contents)) < 0) return r;
      MenuValue v;
      if (std::string(contents) == "s") {
        const char* s = nullptr;
        r = sd_bus_message_read(m, "s", &s);
        v = std::string(s ? s : "");
      } else if (std::string(contents) == "b") {
        int b = 0;
        r = sd_bus_message_read(m, "b", &b);
        v = b != 0;
      } else if (std::string(contents) == "i") {
        int32_t i = 0;
        r = sd_bus_message_read(m, "i", &i);
        v = i;
      } else {
        // The value is passed over and v stays monostate, but the key is still recorded below: a
        // test can see that the property was sent.
        r = sd_bus_message_skip(m, contents);
      }
      if (r < 0) return r;
      out[key] = v;
      // Two levels are open, the variant and the dictionary entry around it; both must be closed
      // before the next entry.
      if ((r = sd_bus_message_exit_container(m)) < 0 ||
          (r = sd_bus_message_exit_container(m)) < 0) {
        return r;
      }
    }
    if (r < 0) return r;
    return sd_bus_message_exit_container(m);
  }

 private:
  static const sd_bus_vtable kWatcherVtable[];

  // Notes the sender next to the argument, since the argument is whatever text the item chose to
  // send. The empty reply ends the caller's wait.
  static int onRegister(sd_bus_message* m, void* self, sd_bus_error*) {
    const char* service = nullptr;
    int r = sd_bus_message_read(m, "s", &service);
    if (r < 0) return r;
    static_cast<PanelConnection*>(self)->registrations_.push_back(
        {service, sd_bus_message_get_sender(m)});
    return sd_bus_reply_method_return(m, "");
  }

  static int onSignal(sd_bus_message* m, void* self, sd_bus_error*) {
    TraySignal s;
    s.member = sd_bus_message_get_member(m);
    if (s.member == "LayoutUpdated") {
      // Read because the signature "ui" demands a place for it; the value is not kept.
      int32_t parent = 0;
      sd_bus_message_read(m, "ui", &s.revision, &parent);
    } else if (s.member == "ItemsPropertiesUpdated" &&
               sd_bus_message_enter_container(m, 'a', "(ia{sv})") >= 0) {
      while (sd_bus_message_enter_container(m, 'r', "ia{sv}") > 0) {
        int32_t id = 0;
        sd_bus_message_read(m, "i", &id);
        // Changes for an id are gathered in one map, so a repeated id in the same signal adds to
        // the earlier properties.
        readProps(m, s.updated[id]);
        sd_bus_message_exit_container(m);
      }
    }
    static_cast<PanelConnection*>(self)->signals_.push_back(std::move(s));
    // Zero lets other handlers see the signal as well.
    return 0;
  }

  // A node is an id, its properties and an array of variants, each of which wraps another node, so
  // the function calls itself for every child. An error at any depth ends the whole reading.
  static int readNode(sd_bus_message* m, MenuNode& node) {
    int r = sd_bus_message_enter_container(m, 'r', "ia{sv}av");
    if (r < 0 || (r = sd_bus_message_read(m, "i", &node.id)) < 0 ||
        (r = readProps(m, node.props)) < 0 ||
        (r = sd_bus_message_enter_container(m, 'a', "v")) < 0) {
      return r;
    }
    while ((r = sd_bus_message_enter_container(m, 'v', "(ia{sv}av)")) > 0) {
      MenuNode child;
      if ((r = readNode(m, child)) < 0 || (r = sd_bus_message_exit_container(m)) < 0) return r;
      node.children.push_back(std::move(child));
    }
    // Closes the array of children, then the node's own structure, which leaves the message where
    // the parent can close its variant.
    if (r < 0 || (r = sd_bus_message_exit_container(m)) < 0) return r;
    return sd_bus_message_exit_container(m);
  }

  // For calls a test expects to succeed: an error becomes a test failure and a null pointer, which
  // the callers check before reading.
  template <class... Args>
  MessagePtr callOrFail(const char* dest, const char* path, const char* iface, const char* member,
                        const char* types, Args... args) {
    auto reply = Call(dest, path, iface, member, types, args...);
    if (!reply.ok()) {
      ADD_FAILURE() << reply.error().Message();
      return nullptr;
    }
    return std::move(*reply);
  }

  MessagePtr property(const std::string& dest, const char* path, const char* iface,
                      const char* name, const char* type) {
    BusError e;
    sd_bus_message* reply = nullptr;
    // sd-bus compares the value with the given type and opens the variant, so callers read the
    // contents directly; a different type counts as a failure.
    int r = sd_bus_get_property(bus_.get(), dest.c_str(), path, iface, name, &e.e, &reply, type);
    EXPECT_GE(r, 0) << e.Of(name, r).Message();
    return MessagePtr(r >= 0 ? reply : nullptr);
  }

  // Declared first and so destroyed last: the slots below are released while the connection still
  // exists.
  BusPtr bus_;
  SlotPtr watcher_;
  std::vector<SlotPtr> matches_;
  std::vector<Registration> registrations_;
  std::vector<TraySignal> signals_;
};

// sd-bus keeps using the table after registration, so it is static. It offers one method and no
// properties, so a tray that asks for a watcher property gets an error.
inline const sd_bus_vtable PanelConnection::kWatcherVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD_WITH_ARGS("RegisterStatusNotifierItem", SD_BUS_ARGS("s", service),
                            SD_BUS_NO_RESULT, onRegister, 0),
    SD_BUS_VTABLE_END,
};

}  // namespace qb::testing
