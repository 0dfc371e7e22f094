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
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/scope.h"
#include "tray/bus_message_sni.h"
#include "tray/menu.h"
#include "tray/menu_text.h"
#include "tray/system_tray_headless.h"

namespace qb::tray {

namespace {

using base::Error;

// Registration passes just the bus name, so the watcher looks for the item at this agreed path.
// The path can be the same for two trays in one process because each opens its own bus connection.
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

// Closes the descriptor at the end of its scope. Copying is deleted because two owners would close
// the same number twice, the second time perhaps after the system had given it to another file.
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

// One image of the icon as panels take it: ARGB32 pixels, each in network
// byte order, rows top to bottom.
struct Pixmap {
  int32_t width = 0, height = 0;
  std::vector<uint8_t> argb;

  // Lets SetIcon drop an image equal to the one already held.
  bool operator==(const Pixmap&) const = default;
};

Pixmap pixmapOf(const Canvas& image) {
  Pixmap p{image.size, image.size, std::vector<uint8_t>(image.pix.size())};
  // Each pixel's fourth byte, the alpha, moves to the front: 10 20 30 FF becomes FF 10 20 30.
  // Testing at + 3 keeps the loop from reading past the end if the size is not a multiple of four.
  for (size_t at = 0; at + 3 < image.pix.size(); at += 4) {
    p.argb[at] = image.pix[at + 3];
    p.argb[at + 1] = image.pix[at];
    p.argb[at + 2] = image.pix[at + 1];
    p.argb[at + 3] = image.pix[at + 2];
  }
  return p;
}

// Every property of a menu item, defaults included: a change is then always
// a new value, never a property that disappears.
std::vector<Property> itemProperties(const MenuItem& it) {
  if (it.separator) return {{"type", std::string("separator")}, {"visible", !it.hidden}};
  std::vector<Property> p = {{"label", EscapeDbusmenuMnemonics(it.title)},
                             {"enabled", !it.disabled},
                             {"visible", !it.hidden}};
  // dbusmenu has no tooltips; screen readers read this text instead.
  if (!it.tooltip.empty()) p.push_back({"accessible-desc", it.tooltip});
  // The toggle properties exist for checkable items alone; for those the state is sent as 0 too,
  // so that clearing a check mark reaches the panel as a value.
  if (it.checkable) {
    p.push_back({"toggle-type", std::string("checkmark")});
    p.push_back({"toggle-state", static_cast<int32_t>(it.checked ? 1 : 0)});
  }
  return p;
}

// Built once and returned by reference, as the root's properties depend on nothing in the menu.
// They tell the panel that the root has children to show.
const std::vector<Property>& rootProperties() {
  static const std::vector<Property> props = {{"children-display", std::string("submenu")}};
  return props;
}

int noPixmaps(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
              sd_bus_error*) {
  // An empty array still has to carry its element type, because the reply must match the "a(iiay)"
  // declared in the vtable.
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

// The model lives behind mu_, the bus connection is local to Run. sd-bus gets `this` as the user
// data of its callbacks, so the tray must outlive Run; the connection, and with it the callbacks,
// ends before Run returns.
class SniTray : public MenuTray {
 public:
  explicit SniTray(base::LoggerPtr logger) : log_(std::move(logger)) {}

  // Serves the icon on the calling thread until Quit. The error returns all come before onReady is
  // called, so a caller that gets an error can still start another tray with the same callbacks.
  Error Run(std::function<void()> onReady, std::function<void(ItemID)> onClick) override {
    // Non-blocking, so that neither a writer holding mu_ nor a read of a counter that is already
    // zero can stall.
    UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake.get() < 0) return Error::FromErrno("eventfd", errno);
    {
      base::MutexLock lock(mu_);
      // The test and the setting of wakeFd_ share one lock: a Quit before it is seen here, and a
      // Quit after it finds the descriptor and wakes the loop.
      if (quit_) return Error();
      wakeFd_ = wake.get();
    }
    // Declared after `wake`, so it runs before the descriptor is closed. Otherwise another thread
    // could write to a closed number, or to a file that had been given the same number since.
    base::ScopeExit forgetWake([this] {
      base::MutexLock lock(mu_);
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
    // Optional so that loop can drop a lost connection while Run goes on waiting for Quit.
    std::optional<Connection> live(std::move(*conn));
    // Set before loop, where sd_bus_process first hands calls to the handlers, so a click cannot
    // arrive before it. Items that onReady adds are likewise in the menu before a panel's first
    // call is answered.
    onClick_ = std::move(onClick);
    onReady();
    loop(live, wake.get());
    return Error();
  }

  // May come before, during or after Run: the flag stays set, and wakeLocked does nothing while no
  // loop is waiting.
  void Quit() override {
    base::MutexLock lock(mu_);
    quit_ = true;
    wakeLocked();
  }

  void SetTooltip(const std::string& text) override {
    base::MutexLock lock(mu_);
    // An unchanged text ends here, so a caller can set the tooltip often without a signal to the
    // panel each time.
    if (text == tooltip_) return;
    tooltip_ = text;
    tooltipChanged_ = true;
    wakeLocked();
  }

  void SetIcon(const Canvas& image) override {
    // Converted on the caller's thread, outside the lock: the bus thread only
    // copies pixels out.
    Pixmap pixmap = pixmapOf(image);
    base::MutexLock lock(mu_);
    // An empty optional differs from every image, so the first SetIcon counts as a change.
    if (pixmap_ == pixmap) return;
    pixmap_ = std::move(pixmap);
    iconChanged_ = true;
    wakeLocked();
  }

 private:
  // The bus and what is served on it. Members end in reverse order: the
  // slots before the bus they belong to.
  struct Connection {
    BusPtr bus;
    SlotPtr item, menu, watcherOwner;
  };

  // Static because sd-bus keeps pointers into the tables for as long as the objects are exported.
  static const sd_bus_vtable kItemVtable[];
  static const sd_bus_vtable kMenuVtable[];

  // Makes a plain C callback out of a member function. The handler is a template argument, so each
  // one gets its own function pointer for the vtable. The tables use offset 0, which leaves the
  // user data equal to `this`.
  template <int (SniTray::*Handler)(sd_bus_message*, sd_bus_error*)>
  static int method(sd_bus_message* m, void* self, sd_bus_error* error) {
    return (static_cast<SniTray*>(self)->*Handler)(m, error);
  }
  template <void (SniTray::*Append)(MessageWriter&)>
  static int property(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                      void* self, sd_bus_error*) {
    MessageWriter w(reply);
    (static_cast<SniTray*>(self)->*Append)(w);
    // Passes a write error on to sd-bus, which then fails the property read.
    return w.result();
  }

  // Exports the item and its menu, takes the item's name and registers it.
  base::Result<Connection> serveOn(BusPtr bus) {
    Connection c;
    c.bus = std::move(bus);
    // Reused for the three calls below: each success overwrites it, and the new slot goes to its
    // owner in `c` before the next call. An error return ends `c`, which withdraws what was
    // exported so far.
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
    // With pid 4242 the first tray takes org.kde.StatusNotifierItem-4242-1 and the second one ends
    // in -2. Written before the registration, which sends this text.
    itemName_ =
        "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++trays);
    // Flags of 0 neither replace an owner nor queue behind one, so a name that is already taken is
    // an error. The objects are exported by now: a panel that learns the name can read them as
    // soon as this thread processes its calls.
    r = sd_bus_request_name(c.bus.get(), itemName_.c_str(), 0);
    if (r < 0) return Error::Wrap("taking " + itemName_, busError("sd_bus_request_name", r));
    // A failure here does not fail serveOn: the icon stays exported and is offered again when a
    // watcher appears.
    registerWithWatcher(c.bus.get());
    return c;
  }

  // Asynchronous: with no watcher the daemon answers at once, but an
  // activatable one could take its time to start.
  void registerWithWatcher(sd_bus* bus) {
    // Called at the start and again for each new watcher. kWatcherName is given twice because the
    // bus name and the interface share one text. No slot is kept, so the pending call belongs to
    // the bus and ends with it, while `this` still exists.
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
    // An error reply is logged and nothing more, since the match on the watcher's owner brings the
    // next try. The error's message may be null, so its name stands in.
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
    // An empty new owner means that the watcher has left the bus and there is nobody to register
    // with. When one watcher directly replaces another, the new owner is set and gets the
    // registration.
    if (newOwner && *newOwner) {
      static_cast<SniTray*>(self)->registerWithWatcher(sd_bus_message_get_bus(m));
    }
    return 0;
  }

  // One round answers what is pending, sends the changes, tests for Quit and sleeps. A change or a
  // Quit that comes after its step has written to the eventfd, so the poll returns at once and the
  // next round picks it up.
  void loop(std::optional<Connection>& conn, int wakeFd) {
    for (;;) {
      if (conn) {
        sd_bus* bus = conn->bus.get();
        int r;
        // Runs until nothing is left to do, because a message already read into sd-bus's own queue
        // no longer makes the socket readable. The handlers, and through them onClick, run inside
        // this call.
        while ((r = sd_bus_process(bus, nullptr)) > 0) {
        }
        if (r >= 0) {
          // After the processing, so that what onClick changed in the menu goes out in the same
          // round.
          sendChanges(bus);
        } else {
          // The model stays, so the menu keeps its state until Quit.
          log_->Warn("lost the session bus: the tray icon is gone",
                     {{"error", busError("sd_bus_process", r)}});
          // From now on the rounds skip the bus: the second poll entry keeps descriptor -1, which
          // poll ignores, and the wait has no time limit.
          conn.reset();
        }
      }
      {
        base::MutexLock lock(mu_);
        if (quit_) return;
      }
      pollfd fds[2] = {{wakeFd, POLLIN, 0}, {-1, 0, 0}};
      int timeout = -1;
      if (conn) {
        sd_bus* bus = conn->bus.get();
        fds[1].fd = sd_bus_get_fd(bus);
        // sd_bus_get_events returns a negative error code on failure; taken as a mask it would set
        // nearly every bit, so it is replaced by 0.
        fds[1].events = static_cast<short>(std::max(sd_bus_get_events(bus), 0));
        // Pending calls such as the registration can time out, and sd-bus notices that only when
        // it is run again, so the sleep must end by then.
        timeout = pollTimeoutMs(bus);
      }
      // An interrupted poll counts as an empty wake-up: revents still holds the 0 it was
      // initialised with, and the next round looks at everything again.
      if (poll(fds, 2, timeout) < 0 && errno != EINTR) {
        log_->Warn("the tray stopped serving its icon",
                   {{"error", Error::FromErrno("poll", errno)}});
        // Run still lasts until Quit, as it does after a lost bus.
        waitForQuit(wakeFd);
        return;
      }
      if (fds[0].revents & POLLIN) {
        // One read sets the counter back to 0 however many wakes it holds: three writes of 1 give
        // 3. Left unread, it would make each later poll return at once. The number is not used,
        // since the flags under the lock say what changed.
        uint64_t count = 0;
        [[maybe_unused]] ssize_t n = read(wakeFd, &count, sizeof count);
      }
    }
  }

  // Quit is tested before each sleep, and one that comes in between leaves the counter above 0, so
  // the poll does not block. Changes to the model wake this loop too and are just cleared from the
  // counter.
  void waitForQuit(int wakeFd) {
    for (;;) {
      {
        base::MutexLock lock(mu_);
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
      // The flags are copied and cleared under one lock, so a change made later sets them anew for
      // the next round. The property message is filled in here because it reads the items; sending
      // waits until the lock is free.
      base::MutexLock lock(mu_);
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
          appendProperties(w, itemProperties(*itemLocked(id)), {}).close();
        }
        w.close().open('a', "(ias)").close();
        if (w.result() < 0) properties.reset();
      }
      layoutChanged_ = tooltipChanged_ = iconChanged_ = false;
      // Dropped for a new layout as well, because the panel then reads the items' current
      // properties with it.
      changedItems_.clear();
    }
    if (layout) {
      // Parent 0 is the root, so the panel fetches the whole menu again. Two items added to a
      // fresh tray before this runs raise the revision from 1 to 3 and cause one signal, with 3.
      sd_bus_emit_signal(bus, kMenuPath, kMenuInterface, "LayoutUpdated", "ui", revision, 0);
    }
    if (properties) sd_bus_send(bus, properties.get(), nullptr);
    // The signal carries no text: the panel reads the ToolTip property again, which appendToolTip
    // answers from the current model. NewIcon works the same way with appendIcon.
    if (tooltip) sd_bus_emit_signal(bus, kItemPath, kItemInterface, "NewToolTip", "");
    if (icon) sd_bus_emit_signal(bus, kItemPath, kItemInterface, "NewIcon", "");
  }

  // Property getters, on the bus thread.
  void appendIcon(MessageWriter& w) {
    base::MutexLock lock(mu_);
    w.open('a', "(iiay)");
    // Until the first SetIcon the array stays empty. The pixel array's length is in bytes, so a 32
    // by 32 image has 4096.
    if (pixmap_) {
      w.open('r', "iiay")
          .append("ii", pixmap_->width, pixmap_->height)
          .appendArray('y', pixmap_->argb.data(), pixmap_->argb.size())
          .close();
    }
    w.close();
  }

  // Panels show the title line of the tooltip; ours has no icon or body.
  void appendToolTip(MessageWriter& w) {
    base::MutexLock lock(mu_);
    // The four fields are icon name, icon images, title and body; the text set by SetTooltip goes
    // into the title.
    w.open('r', "sa(iiay)ss").append("s", "").open('a', "(iiay)").close();
    w.append("ss", tooltip_.c_str(), "").close();
  }

  // dbusmenu methods, on the bus thread.
  int getLayout(sd_bus_message* m, sd_bus_error* error) {
    // Parent 0 asks for the root. The reply holds the revision and the tree below the parent, both
    // read under one lock, so that the number belongs to exactly this state of the menu.
    int32_t parent = 0, depth = 0;
    std::vector<std::string> names;
    int r = sd_bus_message_read(m, "ii", &parent, &depth);
    if (r < 0 || (r = readStrings(m, names)) < 0) return r;
    sd_bus_message* raw = nullptr;
    if ((r = sd_bus_message_new_method_return(m, &raw)) < 0) return r;
    MessagePtr reply(raw);
    MessageWriter w(raw);
    {
      base::MutexLock lock(mu_);
      const auto& items = itemsLocked();
      // Also guards the index below: ids start at 1, so id 3 is items[2].
      if (parent != 0 && !itemLocked(parent)) {
        // The early return frees the half-written reply through MessagePtr, and sd-bus answers the
        // call with this error instead.
        return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "no menu item %d", parent);
      }
      w.append("u", revision_).open('r', "ia{sv}av").append("i", parent);
      // Items have no submenus, so a single item is a leaf and its array of children is empty.
      if (parent != 0) {
        appendProperties(w, itemProperties(items[parent - 1]), names).open('a', "v").close();
      } else {
        appendProperties(w, rootProperties(), names).open('a', "v");
        // Depth 0 asks for the root alone. Other depths, -1 for no limit included, give the same
        // result, because there is just one level below it.
        for (size_t i = 0; depth != 0 && i < items.size(); ++i) {
          // Children are an array of variants, so each item's struct is wrapped in one. The three
          // closes below end the item's empty child array, its struct and the variant, in that
          // order.
          w.open('v', "(ia{sv}av)").open('r', "ia{sv}av").append("i", static_cast<int32_t>(i + 1));
          appendProperties(w, itemProperties(items[i]), names)
              .open('a', "v")
              .close()
              .close()
              .close();
        }
        w.close();
      }
      w.close();
    }
    if ((r = w.result()) < 0) return r;
    // With a null bus, sd_bus_send uses the bus that the message was made for.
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
      base::MutexLock lock(mu_);
      // No ids asks for every item.
      if (ids.empty()) {
        // The ids are listed under the lock that also covers reading the items, so the list fits
        // the menu it is used on.
        for (size_t i = 0; i < itemsLocked().size(); ++i) {
          ids.push_back(static_cast<int32_t>(i + 1));
        }
      }
      w.open('a', "(ia{sv})");
      for (int32_t id : ids) {
        const MenuItem* it = itemLocked(id);
        // An id without an item is left out and does not fail the call: in a menu of five items,
        // asking for 1 and 99 returns the entry for 1.
        if (!it) continue;
        w.open('r', "ia{sv}").append("i", id);
        appendProperties(w, itemProperties(*it), names).close();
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
    // Copied out under the lock, so that the reply is built without it; still empty after the
    // search when the item has no property of that name.
    std::optional<PropertyValue> value;
    {
      base::MutexLock lock(mu_);
      const MenuItem* it = itemLocked(id);
      if (id != 0 && !it) {
        return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "no menu item %d", id);
      }
      // For id 0 `it` is not dereferenced, as the root is no MenuItem. `name` points into the
      // request, which lives until the handler returns.
      for (const auto& p : id == 0 ? rootProperties() : itemProperties(*it)) {
        if (std::strcmp(p.name, name) == 0) value = p.value;
      }
    }
    // Reached, for example, by asking for "toggle-state" on an item that is not checkable.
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
    // Id 0, the root, is accepted but gives no click, and so are events other than "clicked".
    // Clickable is tested against the current model: a click that was on its way when the item was
    // disabled is dropped. Clicks are collected, not run, because onClick may call SetTooltip or
    // Quit, which take mu_ themselves.
    base::MutexLock lock(mu_);
    const MenuItem* it = itemLocked(id);
    if (id != 0 && !it) return false;
    if (it && eventId == "clicked" && it->Clickable()) clicks.push_back(id);
    return true;
  }

  // Runs after the reply has gone out: onClick must not hold up the panel.
  void click(const std::vector<ItemID>& clicks) {
    // mu_ is free here, so onClick may change the menu. It runs on the bus thread, and further
    // calls from the panel wait until it returns.
    for (ItemID id : clicks) {
      if (onClick_) onClick_(id);
    }
  }

  int event(sd_bus_message* m, sd_bus_error* error) {
    int32_t id = 0;
    const char* eventId = nullptr;
    uint32_t timestamp = 0;
    int r = sd_bus_message_read(m, "is", &id, &eventId);
    // The event's data is not used but has to be skipped, since a message is read in order and the
    // timestamp follows it.
    if (r < 0 || (r = sd_bus_message_skip(m, "v")) < 0 ||
        (r = sd_bus_message_read(m, "u", &timestamp)) < 0) {
      return r;
    }
    std::vector<ItemID> clicks;
    if (!takeEvent(id, eventId, clicks)) {
      return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "no menu item %d", id);
    }
    // If the reply cannot be sent, the click is not run either.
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
    // Returns 1 for each further event, 0 at the end of the array and a negative code on a
    // malformed message; the check after the loop tells the last two apart.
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
    // The call fails when none of its events found an item. Ids 2 and 99 in a menu of five
    // succeed, with 99 returned as unknown; 99 alone is an error. An empty group gets an empty
    // list.
    if (events > 0 && unknown.size() == events) {
      return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "no such menu items");
    }
    sd_bus_message* raw = nullptr;
    if ((r = sd_bus_message_new_method_return(m, &raw)) < 0) return r;
    MessagePtr reply(raw);
    MessageWriter w(raw);
    // The length is in bytes: two unknown ids make 8.
    w.appendArray('i', unknown.data(), unknown.size() * sizeof(int32_t));
    if ((r = w.result()) < 0 || (r = sd_bus_send(nullptr, reply.get(), nullptr)) < 0) return r;
    // After the reply, in the order in which the events came.
    click(clicks);
    return 0;
  }

  // The menu never changes on being opened: nothing to update.
  int aboutToShow(sd_bus_message* m, sd_bus_error*) {
    int32_t id = 0;
    int r = sd_bus_message_read(m, "i", &id);
    if (r < 0) return r;
    // The same answer for every id, so the id is not looked up.
    return sd_bus_reply_method_return(m, "b", 0);
  }

  int aboutToShowGroup(sd_bus_message* m, sd_bus_error*) {
    std::vector<int32_t> ids, unknown;
    int r = readIDs(m, ids);
    if (r < 0) return r;
    {
      base::MutexLock lock(mu_);
      for (int32_t id : ids) {
        // The root has no MenuItem but is a valid id. For 0, 2 and 99 in a menu of five, the reply
        // is an empty list of updates and 99 as unknown.
        if (id != 0 && !itemLocked(id)) unknown.push_back(id);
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

  // The menu changed, on any thread.
  void menuChangedLocked(ItemID id, bool added) override REQUIRES(mu_) {
    if (added) {
      // A new item changes the structure, so the revision rises and the panel fetches the layout.
      // A changed item keeps the revision and is recorded by id; the set merges repeats, so ten
      // new titles for one item before the bus thread runs are sent as one update with the last.
      ++revision_;
      layoutChanged_ = true;
    } else {
      changedItems_.insert(id);
    }
    wakeLocked();
  }
  void wakeLocked() REQUIRES(mu_) {
    // While Run is not serving there is nobody to wake; the change stays recorded, and the loop's
    // first round sends it before it sleeps.
    if (wakeFd_ < 0) return;
    uint64_t one = 1;
    // An eventfd takes exactly 8 bytes. The result can be ignored: a write refused because the
    // counter is full leaves it readable, so the thread wakes anyway. Holding mu_ keeps Run from
    // closing the descriptor between the test and the write.
    [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof one);
  }

  const base::LoggerPtr log_;

  // Guarded by mu_, with the menu.
  bool quit_ GUARDED_BY(mu_) = false;
  int wakeFd_ GUARDED_BY(mu_) = -1;  // Run's eventfd while Run serves
  std::string tooltip_ GUARDED_BY(mu_);
  std::optional<Pixmap> pixmap_ GUARDED_BY(mu_);
  uint32_t revision_ GUARDED_BY(mu_) = 1;
  bool layoutChanged_ GUARDED_BY(mu_) = false, tooltipChanged_ GUARDED_BY(mu_) = false,
                      iconChanged_ GUARDED_BY(mu_) = false;
  std::set<ItemID> changedItems_ GUARDED_BY(mu_);  // property changes not yet sent

  // The bus thread's own.
  std::function<void(ItemID)> onClick_;
  // Needs no lock: serveOn sets it and the registration callbacks read it, both on the thread in
  // Run.
  std::string itemName_;
};

// Tells clients that the value stays the same while the object exists, so they may cache it. The
// icon and the tooltip go without this flag because they change.
constexpr uint64_t kConst = SD_BUS_VTABLE_PROPERTY_CONST;

// The types declared here must match what the getters append. NewIcon and NewToolTip announce
// changes of the two properties that have flags of 0; sendChanges emits them.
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

// sd-bus compares a call's arguments with these signatures before it runs a handler, so the
// handlers can read the declared types in order. Changing a signature means changing the reads and
// writes in its handler too.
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

}  // namespace

// Building an SniTray does not touch the bus; whether an icon is possible shows when Run connects,
// so the headless tray is made in advance and handed over with it.
std::unique_ptr<Tray> NewStatusNotifierTray(base::LoggerPtr logger) {
  return NewTrayWithFallback(std::make_unique<SniTray>(std::move(logger)), NewHeadlessTray());
}

// The headless source defines this function as well, so a build links one of the two.
std::unique_ptr<Tray> NewPlatformTray() {
  return NewStatusNotifierTray(base::Logger::Default());
}

}  // namespace qb::tray
