// What the tray shows for a status: the two lines, the age of the last job,
// the icon and the update item's title.
#include <string>

#include "tray/ui.h"

namespace qb::tray {

std::pair<std::string, std::string> statusLines(const agent::Status& status,
                                                const std::string& deviceName, bool enrolled,
                                                std::chrono::system_clock::time_point now) {
  if (!enrolled) return {"Not enrolled", "Use “Enroll this device…” below"};
  std::string line1 =
      status.Connected ? "Connected as " + deviceName : std::string("Disconnected — reconnecting");
  std::string printers = status.Printers == 1 ? std::string("1 printer")
                                              : std::to_string(status.Printers) + " printers";
  std::string jobs;
  // Running jobs come before the last job's age: 2 printers and 3 active jobs give "2 printers ·
  // printing 3 jobs".
  if (status.ActiveJobs == 1) {
    jobs = "printing 1 job";
  } else if (status.ActiveJobs > 1) {
    jobs = "printing " + std::to_string(status.ActiveJobs) + " jobs";
  } else if (status.LastJob == std::chrono::system_clock::time_point{}) {
    // A default time point stands for no job so far; without this case the age would count from
    // the clock's epoch.
    jobs = "no jobs yet";
  } else {
    jobs = "last job " +
           agoText(std::chrono::duration_cast<std::chrono::nanoseconds>(now - status.LastJob));
  }
  return {line1, printers + " · " + jobs};
}

// Units are cut down, not rounded: 90 seconds give "1m ago", and 47 hours give "1d ago" through 47
// / 24. A negative age, as after the clock was set back, passes the first test and reads "just
// now".
std::string agoText(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  if (d < minutes(1)) return "just now";
  if (d < hours(1)) return std::to_string(duration_cast<minutes>(d).count()) + "m ago";
  if (d < hours(24)) return std::to_string(duration_cast<hours>(d).count()) + "h ago";
  return std::to_string(duration_cast<hours>(d).count() / 24) + "d ago";
}

iconState iconFor(const agent::Status& status, bool live) {
  // ActiveJobs counts only while connected, and with `live` false the icon is the disconnected one
  // whatever the status says.
  if (live && status.Connected && status.ActiveJobs > 0) return iconPrinting;
  if (live && status.Connected) return iconConnected;
  return iconDisconnected;
}

std::string updateTitle(const std::string& current, const update::Release& rel) {
  if (update::Newer(current, rel.Version))
    return "Update available (" + rel.Version + ") — download";
  return "Up to date (" + current + ")";
}

}  // namespace qb::tray
