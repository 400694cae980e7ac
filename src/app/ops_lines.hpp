#pragma once

// The log lines that tell an operator which optional parts run and how the
// service stopped. None names an address of a user, a user or a secret.
#include <cstddef>
#include <string>

namespace velmora::app {

// "calvaret_ops pilot_on total_audio_minutes=<n> invited=<n> smtp_mode=<mode>"
std::string pilotOnLine(const std::string& totalAudioMinutes, std::size_t invited,
                        const std::string& smtpMode);
// "calvaret_ops admin_console_on listen=<address>"
std::string consoleOnLine(const std::string& adminListen);
// "calvaret_ops privacy_journal_on cleanup=on|off"
std::string journalOnLine(bool cleanup);
// "calvaret_ops metrics_on listen=<address> path=/metrics"
std::string metricsOnLine(const std::string& listen);
// "calvaret_ops shutdown_started live_relays=<n>"
std::string shutdownStartedLine(std::size_t liveRelays);
// "calvaret_ops shutdown_finished relays_closed=<n> relays_unfinished=<n>"
std::string shutdownFinishedLine(std::size_t closed, std::size_t unfinished);

}  // namespace velmora::app
