// The server's own queues, read from its answer to CUPS-Get-Printers.
//
// libcups's destination calls (cupsGetDests2, cupsGetNamedDest) also offer
// printers they find on the network through DNS-SD, and cupsd makes a
// temporary queue for such a printer when someone prints to it. Neither is a
// queue an administrator set up on this computer: a device on the LAN that
// advertises a queue's name could otherwise receive that queue's documents.
// The agent lists and prints to the server's permanent queues only.
#pragma once

#include <cups/cups.h>

#include <map>
#include <string>

namespace qb::spooler::cups {

// Permanent queues by name, each with what its capabilities depend on: the
// server's "printer-config-change-time", make and model, device and type,
// joined, or empty for a queue the server does not date (its capabilities
// are then read at every listing). Queues marked "printer-is-temporary" or
// with the discovered bit in "printer-type" are left out.
std::map<std::string, std::string> OwnQueues(ipp_t* getPrintersAnswer);

// The attributes OwnQueues reads, for the request's "requested-attributes".
inline constexpr const char* kOwnQueueAttributes[] = {"printer-name",
                                                      "printer-type",
                                                      "printer-make-and-model",
                                                      "device-uri",
                                                      "printer-config-change-time",
                                                      "printer-is-temporary"};

}  // namespace qb::spooler::cups
