/*
 * Builds each operator log line as a fixed event name followed by key=value fields and returns it
 * for the caller to log. Values go in unquoted, so a space inside one would read as the start of
 * another field.
 */
#include "app/ops_lines.hpp"

namespace velmora::app {

std::string pilotOnLine(const std::string& totalAudioMinutes, std::size_t invited,
                        const std::string& smtpMode) {
  // An empty smtpMode still fills its field: 3 invited and "" end the line with "invited=3
  // smtp_mode=default".
  return "calvaret_ops pilot_on total_audio_minutes=" + totalAudioMinutes +
         " invited=" + std::to_string(invited) +
         " smtp_mode=" + (smtpMode.empty() ? std::string("default") : smtpMode);
}

std::string consoleOnLine(const std::string& adminListen) {
  return "calvaret_ops admin_console_on listen=" + adminListen;
}

std::string journalOnLine(bool cleanup) {
  // The explicit std::string makes + a concatenation; two character pointers cannot be added.
  return std::string("calvaret_ops privacy_journal_on cleanup=") + (cleanup ? "on" : "off");
}

std::string metricsOnLine(const std::string& listen) {
  return "calvaret_ops metrics_on listen=" + listen + " path=/metrics";
}

std::string shutdownStartedLine(std::size_t liveRelays) {
  return "calvaret_ops shutdown_started live_relays=" + std::to_string(liveRelays);
}

std::string shutdownFinishedLine(std::size_t closed, std::size_t unfinished) {
  return "calvaret_ops shutdown_finished relays_closed=" + std::to_string(closed) +
         " relays_unfinished=" + std::to_string(unfinished);
}

}  // namespace velmora::app
