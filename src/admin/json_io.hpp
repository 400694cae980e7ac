#pragma once

#include "net/http.hpp"
#include "net/json_answer.hpp"
#include "net/json_reader.hpp"
#include "net/json_writer.hpp"
#include "store/admin_types.hpp"
#include "store/records_json.hpp"

// The admin API's JSON: answers, the error envelope, the request body reader
// and the record encoders (members in declaration order).
namespace velmora::admin {

using net::bearerToken;
using net::decodeJsonBody;
using net::writeError;
using net::writeJson;

void writeSafetySettings(net::JsonWriter& w, const store::SafetySettings& s);
void writeSafetyOverview(net::JsonWriter& w, const store::SafetyOverview& o);
void writeAdminDefaults(net::JsonWriter& w, const store::AdminDefaults& d);
void writeAdminSummary(net::JsonWriter& w, const store::AdminSummary& s);
void writeUserOverview(net::JsonWriter& w, const store::UserOverview& u);
void writeDailyUsage(net::JsonWriter& w, const store::DailyUsage& d);
void writePrivacyStatus(net::JsonWriter& w, const store::PrivacyStatus& s);

}  // namespace velmora::admin
