#include <grp.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/types.h>
#include <uuid/uuid.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/backend.h"

// Declared in <membership.h> (libSystem's membership API), which not every SDK copy carries.
#if __has_include(<membership.h>)
#include <membership.h>
#else
extern "C" int mbr_uid_to_uuid(uid_t uid, uuid_t uu);
extern "C" int mbr_uuid_to_id(const uuid_t uu, id_t* uid_or_gid, int* id_type);
#define ID_TYPE_UID 0
#define ID_TYPE_GID 1
#endif

namespace lanternfold::platform::backend {

namespace {

// What lets someone change what a folder holds: write (add a file), add a folder, append,
// delete the folder or entries in it, or rewrite its ACL or owner; with chmod(1)'s names.
struct Permission {
  acl_perm_t permission;
  const char* name;
};
constexpr Permission kChanging[] = {{ACL_WRITE_DATA, "write"},
                                    {ACL_ADD_FILE, "add_file"},
                                    {ACL_APPEND_DATA, "append"},
                                    {ACL_ADD_SUBDIRECTORY, "add_subdirectory"},
                                    {ACL_DELETE_CHILD, "delete_child"},
                                    {ACL_DELETE, "delete"},
                                    {ACL_WRITE_SECURITY, "writesecurity"},
                                    {ACL_CHANGE_OWNER, "chown"}};

// An entry marked only_inherit (chmod(1)) applies to what is made inside, not to the folder.
bool only_inherited(acl_entry_t entry) {
  acl_flagset_t flags = nullptr;
  if (acl_get_flagset_np(entry, &flags) != 0) return false;
  return acl_get_flag_np(flags, ACL_ENTRY_ONLY_INHERIT) == 1;
}

// The changing rights an allow entry grants, in chmod's words and separated by commas; empty
// for a deny entry (~/Library's "everyone deny delete" only takes rights away), an inherit-only
// entry, or one granting nothing that changes the folder.
std::string changing_rights(acl_entry_t entry) {
  acl_tag_t tag = ACL_UNDEFINED_TAG;
  if (acl_get_tag_type(entry, &tag) != 0 || tag != ACL_EXTENDED_ALLOW) return std::string();
  if (only_inherited(entry)) return std::string();
  acl_permset_t permissions = nullptr;
  if (acl_get_permset(entry, &permissions) != 0) return std::string();
  std::string rights;
  for (const Permission& changing : kChanging) {
    if (acl_get_perm_np(permissions, changing.permission) != 1) continue;
    if (!rights.empty()) rights += ',';
    rights += changing.name;
  }
  return rights;
}

// "user:ann" or "group:staff" as chmod(1) writes them; the UUID where no name is known.
std::string who_is(const uuid_t qualifier) {
  id_t id = 0;
  int type = -1;
  if (mbr_uuid_to_id(qualifier, &id, &type) == 0) {
    std::vector<char> buffer(4096);
    if (type == ID_TYPE_UID) {
      passwd entry{};
      passwd* found = nullptr;
      if (::getpwuid_r(static_cast<uid_t>(id), &entry, buffer.data(), buffer.size(), &found) == 0 &&
          found != nullptr) {
        return std::string("user:") + found->pw_name;
      }
      return "user:" + std::to_string(id);
    }
    if (type == ID_TYPE_GID) {
      group entry{};
      group* found = nullptr;
      if (::getgrgid_r(static_cast<gid_t>(id), &entry, buffer.data(), buffer.size(), &found) == 0 &&
          found != nullptr) {
        return std::string("group:") + found->gr_name;
      }
      return "group:" + std::to_string(id);
    }
  }
  uuid_string_t text;
  uuid_unparse_upper(qualifier, text);
  return text;
}

// The first entry of `acl` granting a changing right to anyone but `owner`, described; or
// nothing. `found` receives the entry.
std::optional<std::string> find_grant(acl_t acl, const uuid_t owner, acl_entry_t& found) {
  acl_entry_t entry = nullptr;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 0;
       which = ACL_NEXT_ENTRY) {
    const std::string rights = changing_rights(entry);
    if (rights.empty()) continue;
    void* qualifier = acl_get_qualifier(entry);
    if (qualifier == nullptr) {  // nobody named: counted as anyone
      found = entry;
      return "everyone allow " + rights;
    }
    const bool is_owner = std::memcmp(qualifier, owner, sizeof(uuid_t)) == 0;
    std::string who;
    if (!is_owner) who = who_is(static_cast<const unsigned char*>(qualifier));
    acl_free(qualifier);
    if (is_owner) continue;
    found = entry;
    return who + " allow " + rights;
  }
  return std::nullopt;
}

bool owner_uuid(uid_t owner, uuid_t uuid) {
  return mbr_uid_to_uuid(owner, uuid) == 0;
}

}  // namespace

std::optional<std::string> acl_grant_to_others(int descriptor, uid_t owner) {
  acl_t acl = acl_get_fd_np(descriptor, ACL_TYPE_EXTENDED);
  if (acl == nullptr) return std::nullopt;  // no extended ACL at all
  uuid_t uuid;
  acl_entry_t entry = nullptr;
  // Without the owner's identity every granting entry counts.
  if (!owner_uuid(owner, uuid)) std::memset(uuid, 0, sizeof uuid);
  std::optional<std::string> grant;
  try {
    grant = find_grant(acl, uuid, entry);
  } catch (...) {
    grant = "an entry";  // no memory to describe it; it is a grant all the same
  }
  acl_free(acl);
  return grant;
}

// chmod(1) removes an entry given in its own words, which is how the entry was described.
std::string acl_entry_removal(const std::string& entry, const std::string& quoted_path) {
  return "chmod -a \"" + entry + "\" " + quoted_path;
}

bool remove_acl_grants(int descriptor, uid_t owner) noexcept {
  acl_t acl = acl_get_fd_np(descriptor, ACL_TYPE_EXTENDED);
  if (acl == nullptr) return true;
  uuid_t uuid;
  if (!owner_uuid(owner, uuid)) {
    acl_free(acl);
    return false;
  }
  bool removed = false;
  bool none_left = false;
  bool set = false;
  try {
    acl_entry_t entry = nullptr;
    // Each removal restarts the listing: an entry's place changes as others go.
    while (find_grant(acl, uuid, entry)) {
      if (acl_delete_entry(acl, entry) != 0) break;
      removed = true;
    }
    none_left = !find_grant(acl, uuid, entry);
    set = !removed || acl_set_fd_np(descriptor, acl, ACL_TYPE_EXTENDED) == 0;
  } catch (...) {
    // No memory to describe an entry: what is left stays, and the repair is reported failed.
  }
  acl_free(acl);
  return none_left && set;
}

}  // namespace lanternfold::platform::backend
