// The notification-area icon of Linux desktops: a StatusNotifierItem on the
// session bus, its menu exported as com.canonical.dbusmenu, registered with
// the panel's StatusNotifierWatcher.
//
// An sd-bus connection belongs to one thread at a time, so the thread in Run
// does all bus work: it answers the panel's calls and runs onClick. Other
// threads only change the model under the lock and wake that thread through
// an eventfd; it then tells the panel what changed, one signal per kind of
// change however many calls came in between.
#include "tray/system_tray_sni.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <variant>
#include <vector>

#include "base/scope.h"
#include "tray/menu_text.h"
#include "tray/system_tray_headless.h"

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#include <stb/stb_image.h>

namespace qb::tray {

namespace {

using base::Error;

constexpr char kItemPath[] = "/StatusNotifierItem";
constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";
constexpr char kMenuPath[] = "/MenuBar";
constexpr char kMenuInterface[] = "com.canonical.dbusmenu";
constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";
// Panels start after the agent at login, and restart after a crash: a new
// watcher knows nothing of items registered with the one before.
constexpr char kWatcherOwnerMatch[] =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
    "interface='org.freedesktop.DBus',member='NameOwnerChanged',"
    "arg0='org.kde.StatusNotifierWatcher'";

// Closing without a flush: a daemon that stopped reading must not hold up Quit.
struct BusCloser {
  void operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusCloser>;

struct SlotUnref {
  void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotUnref>;

struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// sd-bus returns failures as negative errno values.
Error busError(std::string_view call, int r) {
  return Error::FromErrno(call, -r);
}

// Appends to a message, keeping the first failure: later calls do nothing,
// and result() reports it once the message is built.
class MessageWriter {
 public:
  explicit MessageWriter(sd_bus_message* m) : m_(m) {}

  MessageWriter& open(char type, const char* contents) {
    if (r_ >= 0) r_ = sd_bus_message_open_container(m_, type, contents);
    return *this;
  }
  MessageWriter& close() {
    if (r_ >= 0) r_ = sd_bus_message_close_container(m_);
    return *this;
  }
  template <class... Args>
  MessageWriter& append(const char* types, Args... args) {
    if (r_ >= 0) r_ = sd_bus_message_append(m_, types, args...);
    return *this;
  }
  MessageWriter& appendArray(char type, const void* data, size_t size) {
    if (r_ >= 0) r_ = sd_bus_message_append_array(m_, type, data, size);
    return *this;
  }
  int result() const { return r_ < 0 ? r_ : 0; }

 private:
  sd_bus_message* m_;
  int r_ = 0;
};

int readStrings(sd_bus_message* m, std::vector<std::string>& out) {
  int r = sd_bus_message_enter_container(m, 'a', "s");
  if (r < 0) return r;
  const char* s = nullptr;
  while ((r = sd_bus_message_read(m, "s", &s)) > 0) out.emplace_back(s);
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

int readIDs(sd_bus_message* m, std::vector<int32_t>& out) {
  const void* data = nullptr;
  size_t size = 0;
  int r = sd_bus_message_read_array(m, 'i', &data, &size);
  if (r < 0) return r;
  out.resize(size / sizeof(int32_t));
  if (!out.empty()) std::memcpy(out.data(), data, out.size() * sizeof(int32_t));
  return 0;
}

// One image of the icon as panels take it: ARGB32 pixels, each in network
// byte order, rows top to bottom.
struct Pixmap {
  int32_t width = 0, height = 0;
  std::vector<uint8_t> argb;
};

uint32_t readLE(std::string_view b, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}

// Every PNG image of an ICO file. The tray's icons are PNG only, so an image
// stored as a bitmap is passed over rather than decoded.
base::Result<std::vector<Pixmap>> pixmapsFromICO(std::string_view ico) {
  if (ico.size() < 6 || readLE(ico, 0, 2) != 0 || readLE(ico, 2, 2) != 1) {
    return Error::New("not an ICO file");
  }
  size_t count = readLE(ico, 4, 2);
  if (ico.size() < 6 + 16 * count) return Error::New("the ICO directory is cut short");
  std::vector<Pixmap> out;
  for (size_t i = 0; i < count; ++i) {
    size_t entry = 6 + 16 * i;
    uint32_t size = readLE(ico, entry + 8, 4), offset = readLE(ico, entry + 12, 4);
    if (offset > ico.size() || size > ico.size() - offset) {
      return Error::New("an ICO image lies outside the file");
    }
    std::string_view image = ico.substr(offset, size);
    if (!image.starts_with("\x89PNG\r\n\x1a\n")) continue;
    int w = 0, h = 0, channels = 0;
    std::unique_ptr<unsigned char, decltype(&stbi_image_free)> rgba(
        stbi_load_from_memory(reinterpret_cast<const unsigned char*>(image.data()),
                              static_cast<int>(image.size()), &w, &h, &channels, 4),
        stbi_image_free);
    if (!rgba) return Error::New(std::string("decoding an icon image: ") + stbi_failure_reason());
    Pixmap p{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
    for (size_t px = 0; px < static_cast<size_t>(w) * h; ++px) {
      const unsigned char* from = rgba.get() + px * 4;
      uint8_t* to = p.argb.data() + px * 4;
      to[0] = from[3];
      to[1] = from[0];
      to[2] = from[1];
      to[3] = from[2];
    }
    out.push_back(std::move(p));
  }
  if (out.empty()) return Error::New("the ICO file holds no PNG image");
  return out;
}

using PropertyValue = std::variant<std::string, bool, int32_t>;
struct Property {
  const char* name;
  PropertyValue value;
};

MessageWriter& appendValue(MessageWriter& w, const PropertyValue& v) {
  if (auto* s = std::get_if<std::string>(&v)) return w.append("v", "s", s->c_str());
  if (auto* b = std::get_if<bool>(&v)) return w.append("v", "b", static_cast<int>(*b));
  return w.append("v", "i", std::get<int32_t>(v));
}

// The a{sv} of one menu node, only the properties `names` holds when it holds any.
MessageWriter& appendProperties(MessageWriter& w, const std::vector<Property>& props,
                                const std::vector<std::string>& names) {
  w.open('a', "{sv}");
  for (const auto& p : props) {
    if (!names.empty() && std::find(names.begin(), names.end(), p.name) == names.end()) continue;
    w.open('e', "sv").append("s", p.name);
    appendValue(w, p.value).close();
  }
  return w.close();
}

struct MenuItem {
  std::string label;  // as dbusmenu takes it: mnemonic marks escaped
  std::string tooltip;
  bool separator = false, checkable = false, checked = false, disabled = false, hidden = false;

  bool operator==(const MenuItem&) const = default;

  // Every property, defaults included: a change is then always a new value,
  // never a property that disappears.
  std::vector<Property> properties() const {
    if (separator) return {{"type", std::string("separator")}, {"visible", !hidden}};
    std::vector<Property> p = {{"label", label}, {"enabled", !disabled}, {"visible", !hidden}};
    // dbusmenu has no tooltips; screen readers read this text instead.
    if (!tooltip.empty()) p.push_back({"accessible-desc", tooltip});
    if (checkable) {
      p.push_back({"toggle-type", std::string("checkmark")});
      p.push_back({"toggle-state", static_cast<int32_t>(checked ? 1 : 0)});
    }
    return p;
  }
};

const std::vector<Property>& rootProperties() {
  static const std::vector<Property> props = {{"children-display", std::string("submenu")}};
  return props;
}

int pollTimeoutMs(sd_bus* bus) {
  uint64_t until = 0;
  if (sd_bus_get_timeout(bus, &until) < 0 || until == UINT64_MAX) return -1;
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t now =
      static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
  if (until <= now) return 0;
  return static_cast<int>(std::min<uint64_t>((until - now + 999) / 1000, INT_MAX));
}

// A fixed text property, written where the vtable names it.
template <size_t N>
struct Text {
  constexpr Text(const char (&s)[N]) { std::copy_n(s, N, text); }  // NOLINT: implicit by design
  char text[N];
};

template <Text value>
int textProperty(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                 sd_bus_error*) {
  return sd_bus_message_append(reply, "s", value.text);
}

int noPixmaps(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
              sd_bus_error*) {
  return MessageWriter(reply).open('a', "(iiay)").close().result();
}

int noStrings(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
              sd_bus_error*) {
  return MessageWriter(reply).open('a', "s").close().result();
}

int noWindow(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
             sd_bus_error*) {
  return sd_bus_message_append(reply, "i", 0);
}

// The panel opens the menu on a click on the icon, and sends no Activate.
int itemIsMenu(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
               sd_bus_error*) {
  return sd_bus_message_append(reply, "b", 1);
}

int menuPath(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
             sd_bus_error*) {
  return sd_bus_message_append(reply, "o", kMenuPath);
}

int menuVersion(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                sd_bus_error*) {
  return sd_bus_message_append(reply, "u", 3u);
}

// Clicks, scrolls and context-menu requests on the icon itself: the menu is
// all the icon offers, and panels open it themselves.
int acknowledge(sd_bus_message* m, void*, sd_bus_error*) {
  return sd_bus_reply_method_return(m, "");
}

class SniTray : public Tray {
 public:
  explicit SniTray(base::LoggerPtr logger) : log_(std::move(logger)) {}

  Error Run(std::function<void()> onReady, std::function<void(ItemID)> onClick) override {
    UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake.get() < 0) return Error::FromErrno("eventfd", errno);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (quit_) return Error();
      wakeFd_ = wake.get();
    }
    base::ScopeExit forgetWake([this] {
      std::lock_guard<std::mutex> lock(mu_);
      wakeFd_ = -1;
    });

    sd_bus* raw = nullptr;
    if (int r = sd_bus_open_user_with_description(&raw, "qbagent-tray"); r < 0) {
      Error err = busError("sd_bus_open_user", r);
      log_->Info("no session bus: the tray runs without an icon", {{"error", err}});
      return Error::Wrap("connecting to the session bus", err);
    }
    auto conn = serveOn(BusPtr(raw));
    if (!conn.ok()) {
      log_->Warn("the tray icon cannot be shown: the tray runs without it",
                 {{"error", conn.error()}});
      return conn.error();
    }
    std::optional<Connection> live(std::move(*conn));
    onClick_ = std::move(onClick);
    onReady();
    loop(live, wake.get());
    return Error();
  }

  void Quit() override {
    std::lock_guard<std::mutex> lock(mu_);
    quit_ = true;
    wakeLocked();
  }

  void SetTooltip(const std::string& text) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (text == tooltip_) return;
    tooltip_ = text;
    tooltipChanged_ = true;
    wakeLocked();
  }

  void SetIcon(const std::string& ico) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (ico == ico_) return;
    }
    // Decoded on the caller's thread, outside the lock: the bus thread only
    // copies pixels out.
    auto pixmaps = pixmapsFromICO(ico);
    if (!pixmaps.ok()) {
      log_->Warn("the tray icon keeps its previous image", {{"error", pixmaps.error()}});
      return;
    }
    std::lock_guard<std::mutex> lock(mu_);
    ico_ = ico;
    pixmaps_ = std::move(*pixmaps);
    iconChanged_ = true;
    wakeLocked();
  }

  ItemID AddItem(const std::string& title, const std::string& tooltip) override {
    MenuItem it;
    it.label = EscapeDbusmenuMnemonics(title);
    it.tooltip = tooltip;
    return add(std::move(it));
  }
  ItemID AddCheckItem(const std::string& title, const std::string& tooltip, bool checked) override {
    MenuItem it;
    it.label = EscapeDbusmenuMnemonics(title);
    it.tooltip = tooltip;
    it.checkable = true;
    it.checked = checked;
    return add(std::move(it));
  }
  void AddSeparator() override {
    MenuItem it;
    it.separator = true;
    add(std::move(it));
  }
  void Disable(ItemID id) override {
    update(id, [](MenuItem& it) { it.disabled = true; });
  }
  void Hide(ItemID id) override {
    update(id, [](MenuItem& it) { it.hidden = true; });
  }
  void SetTitle(ItemID id, const std::string& title) override {
    std::string label = EscapeDbusmenuMnemonics(title);
    update(id, [&](MenuItem& it) { it.label = label; });
  }
  void Check(ItemID id) override {
    update(id, [](MenuItem& it) { it.checked = true; });
  }
  void Uncheck(ItemID id) override {
    update(id, [](MenuItem& it) { it.checked = false; });
  }
  bool Checked(ItemID id) override {
    std::lock_guard<std::mutex> lock(mu_);
    return valid(id) && items_[id - 1].checked;
  }

 private:
  // The bus and what is served on it. Members end in reverse order: the
  // slots before the bus they belong to.
  struct Connection {
    BusPtr bus;
    SlotPtr item, menu, watcherOwner;
  };

  static const sd_bus_vtable kItemVtable[];
  static const sd_bus_vtable kMenuVtable[];

  template <int (SniTray::*Handler)(sd_bus_message*, sd_bus_error*)>
  static int method(sd_bus_message* m, void* self, sd_bus_error* error) {
    return (static_cast<SniTray*>(self)->*Handler)(m, error);
  }
  template <void (SniTray::*Append)(MessageWriter&)>
  static int property(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                      void* self, sd_bus_error*) {
    MessageWriter w(reply);
    (static_cast<SniTray*>(self)->*Append)(w);
    return w.result();
  }

  // Exports the item and its menu, takes the item's name and registers it.
  base::Result<Connection> serveOn(BusPtr bus) {
    Connection c;
    c.bus = std::move(bus);
    sd_bus_slot* slot = nullptr;
    int r =
        sd_bus_add_object_vtable(c.bus.get(), &slot, kItemPath, kItemInterface, kItemVtable, this);
    if (r < 0) return Error::Wrap("exporting the icon", busError("sd_bus_add_object_vtable", r));
    c.item.reset(slot);
    r = sd_bus_add_object_vtable(c.bus.get(), &slot, kMenuPath, kMenuInterface, kMenuVtable, this);
    if (r < 0) return Error::Wrap("exporting the menu", busError("sd_bus_add_object_vtable", r));
    c.menu.reset(slot);
    // Before the registration, so that a watcher starting in between is not missed.
    r = sd_bus_add_match(c.bus.get(), &slot, kWatcherOwnerMatch, onWatcherOwnerChanged, this);
    if (r < 0) return Error::Wrap("watching for a panel", busError("sd_bus_add_match", r));
    c.watcherOwner.reset(slot);
    // One name per tray: the pid alone would clash for a second tray in the process.
    static std::atomic<int> trays{0};
    itemName_ =
        "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++trays);
    r = sd_bus_request_name(c.bus.get(), itemName_.c_str(), 0);
    if (r < 0) return Error::Wrap("taking " + itemName_, busError("sd_bus_request_name", r));
    registerWithWatcher(c.bus.get());
    return c;
  }

  // Asynchronous: with no watcher the daemon answers at once, but an
  // activatable one could take its time to start.
  void registerWithWatcher(sd_bus* bus) {
    int r = sd_bus_call_method_async(bus, nullptr, kWatcherName, kWatcherPath, kWatcherName,
                                     "RegisterStatusNotifierItem", onRegistered, this, "s",
                                     itemName_.c_str());
    if (r < 0) {
      log_->Warn("the tray icon was not offered to the panel",
                 {{"error", busError("RegisterStatusNotifierItem", r)}});
    }
  }

  static int onRegistered(sd_bus_message* reply, void* self, sd_bus_error*) {
    auto* tray = static_cast<SniTray*>(self);
    if (const sd_bus_error* e = sd_bus_message_get_error(reply)) {
      // Common at login and on desktops without a status-notifier panel: a
      // watcher that starts later gets the registration then.
      tray->log_->Info("no panel shows status-notifier icons yet: the tray icon waits for one",
                       {{"reason", std::string(e->message ? e->message : e->name)}});
    } else {
      tray->log_->Info("tray icon shown", {{"name", tray->itemName_}});
    }
    return 0;
  }

  static int onWatcherOwnerChanged(sd_bus_message* m, void* self, sd_bus_error*) {
    const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) < 0) return 0;
    if (newOwner && *newOwner) {
      static_cast<SniTray*>(self)->registerWithWatcher(sd_bus_message_get_bus(m));
    }
    return 0;
  }

  void loop(std::optional<Connection>& conn, int wakeFd) {
    for (;;) {
      if (conn) {
        sd_bus* bus = conn->bus.get();
        int r;
        while ((r = sd_bus_process(bus, nullptr)) > 0) {
        }
        if (r >= 0) {
          sendChanges(bus);
        } else {
          // The model stays, so the menu keeps its state until Quit.
          log_->Warn("lost the session bus: the tray icon is gone",
                     {{"error", busError("sd_bus_process", r)}});
          conn.reset();
        }
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (quit_) return;
      }
      pollfd fds[2] = {{wakeFd, POLLIN, 0}, {-1, 0, 0}};
      int timeout = -1;
      if (conn) {
        sd_bus* bus = conn->bus.get();
        fds[1].fd = sd_bus_get_fd(bus);
        fds[1].events = static_cast<short>(std::max(sd_bus_get_events(bus), 0));
        timeout = pollTimeoutMs(bus);
      }
      if (poll(fds, 2, timeout) < 0 && errno != EINTR) {
        log_->Warn("the tray stopped serving its icon",
                   {{"error", Error::FromErrno("poll", errno)}});
        waitForQuit(wakeFd);
        return;
      }
      if (fds[0].revents & POLLIN) {
        uint64_t count = 0;
        [[maybe_unused]] ssize_t n = read(wakeFd, &count, sizeof count);
      }
    }
  }

  void waitForQuit(int wakeFd) {
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (quit_) return;
      }
      pollfd fd{wakeFd, POLLIN, 0};
      poll(&fd, 1, -1);
      uint64_t count = 0;
      [[maybe_unused]] ssize_t n = read(wakeFd, &count, sizeof count);
    }
  }

  // Tells the panel what changed since the last call. A failed send is left
  // to sd_bus_process to report, as the lost connection it almost always is.
  void sendChanges(sd_bus* bus) {
    bool layout, tooltip, icon;
    uint32_t revision;
    sd_bus_message* raw = nullptr;
    MessagePtr properties;
    {
      std::lock_guard<std::mutex> lock(mu_);
      layout = layoutChanged_;
      tooltip = tooltipChanged_;
      icon = iconChanged_;
      revision = revision_;
      // A new layout carries every property with it.
      if (!layout && !changedItems_.empty() &&
          sd_bus_message_new_signal(bus, &raw, kMenuPath, kMenuInterface,
                                    "ItemsPropertiesUpdated") >= 0) {
        properties.reset(raw);
        MessageWriter w(raw);
        w.open('a', "(ia{sv})");
        for (ItemID id : changedItems_) {
          w.open('r', "ia{sv}").append("i", static_cast<int32_t>(id));
          appendProperties(w, items_[id - 1].properties(), {}).close();
        }
        w.close().open('a', "(ias)").close();
        if (w.result() < 0) properties.reset();
      }
      layoutChanged_ = tooltipChanged_ = iconChanged_ = false;
      changedItems_.clear();
    }
    if (layout) {
      sd_bus_emit_signal(bus, kMenuPath, kMenuInterface, "LayoutUpdated", "ui", revision, 0);
    }
    if (properties) sd_bus_send(bus, properties.get(), nullptr);
    if (tooltip) sd_bus_emit_signal(bus, kItemPath, kItemInterface, "NewToolTip", "");
    if (icon) sd_bus_emit_signal(bus, kItemPath, kItemInterface, "NewIcon", "");
  }

  // Property getters, on the bus thread.
  void appendIcon(MessageWriter& w) {
    std::lock_guard<std::mutex> lock(mu_);
    w.open('a', "(iiay)");
    for (const Pixmap& p : pixmaps_) {
      w.open('r', "iiay")
          .append("ii", p.width, p.height)
          .appendArray('y', p.argb.data(), p.argb.size())
          .close();
    }
    w.close();
  }

  // Panels show the title line of the tooltip; ours has no icon or body.
  void appendToolTip(MessageWriter& w) {
    std::lock_guard<std::mutex> lock(mu_);
    w.open('r', "sa(iiay)ss").append("s", "").open('a', "(iiay)").close();
    w.append("ss", tooltip_.c_str(), "").close();
  }

  // dbusmenu methods, on the bus thread.
  int getLayout(sd_bus_message* m, sd_bus_error* error) {
    int32_t parent = 0, depth = 0;
    std::vector<std::string> names;
    int r = sd_bus_message_read(m, "ii", &parent, &depth);
    if (r < 0 || (r = readStrings(m, names)) < 0) return r;
    sd_bus_message* raw = nullptr;
    if ((r = sd_bus_message_new_method_return(m, &raw)) < 0) return r;
    MessagePtr reply(raw);
    MessageWriter w(raw);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (parent != 0 && !valid(parent)) {
        return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "no menu item %d", parent);
      }
      w.append("u", revision_).open('r', "ia{sv}av").append("i", parent);
      if (parent != 0) {
        appendProperties(w, items_[parent - 1].properties(), names).open('a', "v").close();
      } else {
        appendProperties(w, rootProperties(), names).open('a', "v");
        for (size_t i = 0; depth != 0 && i < items_.size(); ++i) {
          w.open('v', "(ia{sv}av)").open('r', "ia{sv}av").append("i", static_cast<int32_t>(i + 1));
          appendProperties(w, items_[i].properties(), names).open('a', "v").close().close().close();
        }
        w.close();
      }
      w.close();
    }
    if ((r = w.result()) < 0) return r;
    return sd_bus_send(nullptr, reply.get(), nullptr);
  }

  int getGroupProperties(sd_bus_message* m, sd_bus_error*) {
    std::vector<int32_t> ids;
    std::vector<std::string> names;
    int r = readIDs(m, ids);
    if (r < 0 || (r = readStrings(m, names)) < 0) return r;
    sd_bus_message* raw = nullptr;
    if ((r = sd_bus_message_new_method_return(m, &raw)) < 0) return r;
    MessagePtr reply(raw);
    MessageWriter w(raw);
    {
      std::lock_guard<std::mutex> lock(mu_);
      // No ids asks for every item.
      if (ids.empty()) {
        for (size_t i = 0; i < items_.size(); ++i) ids.push_back(static_cast<int32_t>(i + 1));
      }
      w.open('a', "(ia{sv})");
      for (int32_t id : ids) {
        if (!valid(id)) continue;
        w.open('r', "ia{sv}").append("i", id);
        appendProperties(w, items_[id - 1].properties(), names).close();
      }
      w.close();
    }
    if ((r = w.result()) < 0) return r;
    return sd_bus_send(nullptr, reply.get(), nullptr);
  }

  int getProperty(sd_bus_message* m, sd_bus_error* error) {
    int32_t id = 0;
    const char* name = nullptr;
    int r = sd_bus_message_read(m, "is", &id, &name);
    if (r < 0) return r;
    std::optional<PropertyValue> value;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (id != 0 && !valid(id)) {
        return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "no menu item %d", id);
      }
      for (const auto& p : id == 0 ? rootProperties() : items_[id - 1].properties()) {
        if (std::strcmp(p.name, name) == 0) value = p.value;
      }
    }
    if (!value) {
      return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "menu item %d has no %s", id,
                               name);
    }
    sd_bus_message* raw = nullptr;
    if ((r = sd_bus_message_new_method_return(m, &raw)) < 0) return r;
    MessagePtr reply(raw);
    MessageWriter w(raw);
    if ((r = appendValue(w, *value).result()) < 0) return r;
    return sd_bus_send(nullptr, reply.get(), nullptr);
  }

  // One event of Event or EventGroup: false when the item does not exist.
  // A click on an item the user can click is added to `clicks`.
  bool takeEvent(int32_t id, std::string_view eventId, std::vector<ItemID>& clicks) {
    std::lock_guard<std::mutex> lock(mu_);
    if (id != 0 && !valid(id)) return false;
    if (id != 0 && eventId == "clicked") {
      const MenuItem& it = items_[id - 1];
      // The panel may still show a state from before the last change.
      if (!it.separator && !it.disabled && !it.hidden) clicks.push_back(id);
    }
    return true;
  }

  // Runs after the reply has gone out: onClick must not hold up the panel.
  void click(const std::vector<ItemID>& clicks) {
    for (ItemID id : clicks) {
      if (onClick_) onClick_(id);
    }
  }

  int event(sd_bus_message* m, sd_bus_error* error) {
    int32_t id = 0;
    const char* eventId = nullptr;
    uint32_t timestamp = 0;
    int r = sd_bus_message_read(m, "is", &id, &eventId);
    if (r < 0 || (r = sd_bus_message_skip(m, "v")) < 0 ||
        (r = sd_bus_message_read(m, "u", &timestamp)) < 0) {
      return r;
    }
    std::vector<ItemID> clicks;
    if (!takeEvent(id, eventId, clicks)) {
      return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "no menu item %d", id);
    }
    if ((r = sd_bus_reply_method_return(m, "")) < 0) return r;
    click(clicks);
    return 0;
  }

  int eventGroup(sd_bus_message* m, sd_bus_error* error) {
    std::vector<ItemID> clicks;
    std::vector<int32_t> unknown;
    size_t events = 0;
    int r = sd_bus_message_enter_container(m, 'a', "(isvu)");
    if (r < 0) return r;
    while ((r = sd_bus_message_enter_container(m, 'r', "isvu")) > 0) {
      int32_t id = 0;
      const char* eventId = nullptr;
      uint32_t timestamp = 0;
      if ((r = sd_bus_message_read(m, "is", &id, &eventId)) < 0 ||
          (r = sd_bus_message_skip(m, "v")) < 0 ||
          (r = sd_bus_message_read(m, "u", &timestamp)) < 0 ||
          (r = sd_bus_message_exit_container(m)) < 0) {
        return r;
      }
      ++events;
      if (!takeEvent(id, eventId, clicks)) unknown.push_back(id);
    }
    if (r < 0 || (r = sd_bus_message_exit_container(m)) < 0) return r;
    if (events > 0 && unknown.size() == events) {
      return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "no such menu items");
    }
    sd_bus_message* raw = nullptr;
    if ((r = sd_bus_message_new_method_return(m, &raw)) < 0) return r;
    MessagePtr reply(raw);
    MessageWriter w(raw);
    w.appendArray('i', unknown.data(), unknown.size() * sizeof(int32_t));
    if ((r = w.result()) < 0 || (r = sd_bus_send(nullptr, reply.get(), nullptr)) < 0) return r;
    click(clicks);
    return 0;
  }

  // The menu never changes on being opened: nothing to update.
  int aboutToShow(sd_bus_message* m, sd_bus_error*) {
    int32_t id = 0;
    int r = sd_bus_message_read(m, "i", &id);
    if (r < 0) return r;
    return sd_bus_reply_method_return(m, "b", 0);
  }

  int aboutToShowGroup(sd_bus_message* m, sd_bus_error*) {
    std::vector<int32_t> ids, unknown;
    int r = readIDs(m, ids);
    if (r < 0) return r;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (int32_t id : ids) {
        if (id != 0 && !valid(id)) unknown.push_back(id);
      }
    }
    sd_bus_message* raw = nullptr;
    if ((r = sd_bus_message_new_method_return(m, &raw)) < 0) return r;
    MessagePtr reply(raw);
    MessageWriter w(raw);
    w.appendArray('i', nullptr, 0)
        .appendArray('i', unknown.data(), unknown.size() * sizeof(int32_t));
    if ((r = w.result()) < 0) return r;
    return sd_bus_send(nullptr, reply.get(), nullptr);
  }

  // Model changes, from any thread.
  ItemID add(MenuItem it) {
    std::lock_guard<std::mutex> lock(mu_);
    items_.push_back(std::move(it));
    ++revision_;
    layoutChanged_ = true;
    wakeLocked();
    return static_cast<ItemID>(items_.size());
  }
  template <class F>
  void update(ItemID id, F change) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!valid(id)) return;
    MenuItem before = items_[id - 1];
    change(items_[id - 1]);
    if (items_[id - 1] == before) return;
    changedItems_.insert(id);
    wakeLocked();
  }
  bool valid(ItemID id) const { return id >= 1 && static_cast<size_t>(id) <= items_.size(); }
  void wakeLocked() {
    if (wakeFd_ < 0) return;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof one);
  }

  const base::LoggerPtr log_;

  std::mutex mu_;  // guards the fields below up to changedItems_
  bool quit_ = false;
  int wakeFd_ = -1;  // Run's eventfd while Run serves
  std::vector<MenuItem> items_;
  std::string tooltip_;
  std::string ico_;
  std::vector<Pixmap> pixmaps_;
  uint32_t revision_ = 1;
  bool layoutChanged_ = false, tooltipChanged_ = false, iconChanged_ = false;
  std::set<ItemID> changedItems_;  // property changes not yet sent

  // The bus thread's own.
  std::function<void(ItemID)> onClick_;
  std::string itemName_;
};

constexpr uint64_t kConst = SD_BUS_VTABLE_PROPERTY_CONST;

const sd_bus_vtable SniTray::kItemVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Category", "s", textProperty<"ApplicationStatus">, 0, kConst),
    SD_BUS_PROPERTY("Id", "s", textProperty<"qbagent">, 0, kConst),
    SD_BUS_PROPERTY("Title", "s", textProperty<"Quillbridge Agent">, 0, kConst),
    SD_BUS_PROPERTY("Status", "s", textProperty<"Active">, 0, kConst),
    SD_BUS_PROPERTY("WindowId", "i", noWindow, 0, kConst),
    SD_BUS_PROPERTY("IconThemePath", "s", textProperty<"">, 0, kConst),
    SD_BUS_PROPERTY("IconName", "s", textProperty<"">, 0, kConst),
    SD_BUS_PROPERTY("IconPixmap", "a(iiay)", property<&SniTray::appendIcon>, 0, 0),
    SD_BUS_PROPERTY("OverlayIconName", "s", textProperty<"">, 0, kConst),
    SD_BUS_PROPERTY("OverlayIconPixmap", "a(iiay)", noPixmaps, 0, kConst),
    SD_BUS_PROPERTY("AttentionIconName", "s", textProperty<"">, 0, kConst),
    SD_BUS_PROPERTY("AttentionIconPixmap", "a(iiay)", noPixmaps, 0, kConst),
    SD_BUS_PROPERTY("AttentionMovieName", "s", textProperty<"">, 0, kConst),
    SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", property<&SniTray::appendToolTip>, 0, 0),
    SD_BUS_PROPERTY("ItemIsMenu", "b", itemIsMenu, 0, kConst),
    SD_BUS_PROPERTY("Menu", "o", menuPath, 0, kConst),
    SD_BUS_METHOD_WITH_ARGS("ContextMenu", SD_BUS_ARGS("i", x, "i", y), SD_BUS_NO_RESULT,
                            acknowledge, 0),
    SD_BUS_METHOD_WITH_ARGS("Activate", SD_BUS_ARGS("i", x, "i", y), SD_BUS_NO_RESULT, acknowledge,
                            0),
    SD_BUS_METHOD_WITH_ARGS("SecondaryActivate", SD_BUS_ARGS("i", x, "i", y), SD_BUS_NO_RESULT,
                            acknowledge, 0),
    SD_BUS_METHOD_WITH_ARGS("Scroll", SD_BUS_ARGS("i", delta, "s", orientation), SD_BUS_NO_RESULT,
                            acknowledge, 0),
    SD_BUS_SIGNAL("NewTitle", "", 0),
    SD_BUS_SIGNAL("NewIcon", "", 0),
    SD_BUS_SIGNAL("NewAttentionIcon", "", 0),
    SD_BUS_SIGNAL("NewOverlayIcon", "", 0),
    SD_BUS_SIGNAL("NewToolTip", "", 0),
    SD_BUS_SIGNAL_WITH_ARGS("NewStatus", SD_BUS_ARGS("s", status), 0),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable SniTray::kMenuVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Version", "u", menuVersion, 0, kConst),
    SD_BUS_PROPERTY("TextDirection", "s", textProperty<"ltr">, 0, kConst),
    SD_BUS_PROPERTY("Status", "s", textProperty<"normal">, 0, kConst),
    SD_BUS_PROPERTY("IconThemePath", "as", noStrings, 0, kConst),
    SD_BUS_METHOD_WITH_ARGS(
        "GetLayout", SD_BUS_ARGS("i", parentId, "i", recursionDepth, "as", propertyNames),
        SD_BUS_RESULT("u", revision, "(ia{sv}av)", layout), method<&SniTray::getLayout>, 0),
    SD_BUS_METHOD_WITH_ARGS("GetGroupProperties", SD_BUS_ARGS("ai", ids, "as", propertyNames),
                            SD_BUS_RESULT("a(ia{sv})", properties),
                            method<&SniTray::getGroupProperties>, 0),
    SD_BUS_METHOD_WITH_ARGS("GetProperty", SD_BUS_ARGS("i", id, "s", name),
                            SD_BUS_RESULT("v", value), method<&SniTray::getProperty>, 0),
    SD_BUS_METHOD_WITH_ARGS("Event", SD_BUS_ARGS("i", id, "s", eventId, "v", data, "u", timestamp),
                            SD_BUS_NO_RESULT, method<&SniTray::event>, 0),
    SD_BUS_METHOD_WITH_ARGS("EventGroup", SD_BUS_ARGS("a(isvu)", events),
                            SD_BUS_RESULT("ai", idErrors), method<&SniTray::eventGroup>, 0),
    SD_BUS_METHOD_WITH_ARGS("AboutToShow", SD_BUS_ARGS("i", id), SD_BUS_RESULT("b", needUpdate),
                            method<&SniTray::aboutToShow>, 0),
    SD_BUS_METHOD_WITH_ARGS("AboutToShowGroup", SD_BUS_ARGS("ai", ids),
                            SD_BUS_RESULT("ai", updatesNeeded, "ai", idErrors),
                            method<&SniTray::aboutToShowGroup>, 0),
    SD_BUS_SIGNAL_WITH_ARGS("ItemsPropertiesUpdated",
                            SD_BUS_ARGS("a(ia{sv})", updatedProps, "a(ias)", removedProps), 0),
    SD_BUS_SIGNAL_WITH_ARGS("LayoutUpdated", SD_BUS_ARGS("u", revision, "i", parent), 0),
    SD_BUS_SIGNAL_WITH_ARGS("ItemActivationRequested", SD_BUS_ARGS("i", id, "u", timestamp), 0),
    SD_BUS_VTABLE_END,
};

// Runs `preferred` and, when it cannot show anything at all, `fallback` in
// its place; every call goes to the one that runs.
class TrayWithFallback : public Tray {
 public:
  TrayWithFallback(std::unique_ptr<Tray> preferred, std::unique_ptr<Tray> fallback)
      : preferred_(std::move(preferred)),
        fallback_(std::move(fallback)),
        active_(preferred_.get()) {}

  Error Run(std::function<void()> onReady, std::function<void(ItemID)> onClick) override {
    bool ready = false;
    Error err = preferred_->Run(
        [&] {
          ready = true;
          onReady();
        },
        onClick);
    if (!err || ready) return err;
    active_.store(fallback_.get());
    return fallback_->Run(std::move(onReady), std::move(onClick));
  }
  void Quit() override {
    preferred_->Quit();
    fallback_->Quit();
  }
  void SetTooltip(const std::string& text) override { active()->SetTooltip(text); }
  void SetIcon(const std::string& ico) override { active()->SetIcon(ico); }
  ItemID AddItem(const std::string& title, const std::string& tooltip) override {
    return active()->AddItem(title, tooltip);
  }
  ItemID AddCheckItem(const std::string& title, const std::string& tooltip, bool checked) override {
    return active()->AddCheckItem(title, tooltip, checked);
  }
  void AddSeparator() override { active()->AddSeparator(); }
  void Disable(ItemID id) override { active()->Disable(id); }
  void Hide(ItemID id) override { active()->Hide(id); }
  void SetTitle(ItemID id, const std::string& title) override { active()->SetTitle(id, title); }
  void Check(ItemID id) override { active()->Check(id); }
  void Uncheck(ItemID id) override { active()->Uncheck(id); }
  bool Checked(ItemID id) override { return active()->Checked(id); }

 private:
  Tray* active() const { return active_.load(); }

  const std::unique_ptr<Tray> preferred_, fallback_;
  std::atomic<Tray*> active_;
};

}  // namespace

std::unique_ptr<Tray> NewStatusNotifierTray(base::LoggerPtr logger) {
  return std::make_unique<TrayWithFallback>(std::make_unique<SniTray>(std::move(logger)),
                                            NewHeadlessTray());
}

std::unique_ptr<Tray> NewPlatformTray() {
  return NewStatusNotifierTray(base::Logger::Default());
}

}  // namespace qb::tray
