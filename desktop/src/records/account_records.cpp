/*
 * Copies a user record into a JSON object, keeping the invite code's key as null when it is unset.
 */
#include "records/account_records.h"

namespace records {

nlohmann::json to_json(const UserInfo& u) {
  nlohmann::json o = nlohmann::json::object();
  o["id"] = u.id;
  o["email"] = u.email;
  o["balance"] = u.balance;
  o["is_active"] = u.is_active;
  o["my_invite_code"] = u.my_invite_code ? nlohmann::json(*u.my_invite_code) : nlohmann::json();
  return o;
}

}  // namespace records
