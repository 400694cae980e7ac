#pragma once

#include <span>
#include <string>

#include "store/admin_types.hpp"

// The accounting file the operator downloads to check the provider's bill.
namespace velmora::admin {

// The date the provider prices of the cost estimate were last checked.
inline constexpr std::string_view kPriceCheckDate = "2026-09-28";

// The whole file: the UTF-8 byte order mark, the header line and one line per
// day in the given order, each line ended by a single line feed.
std::string accountingCsv(std::span<const store::AccountingDay> days);

}  // namespace velmora::admin
