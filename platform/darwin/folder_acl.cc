#include <sys/acl.h>
#include <sys/types.h>
#include <uuid/uuid.h>

#include <cstring>

#include "platform/backend.h"

// Declared in <membership.h> (libSystem's membership API), which not every SDK copy carries.
#if __has_include(<membership.h>)
#include <membership.h>
#else
extern "C" int mbr_uid_to_uuid(uid_t uid, uuid_t uu);
#endif

namespace lanternfold::platform::backend {

namespace {

// What lets someone change what a folder holds: write (add a file), add a folder, append,
// delete the folder or entries in it, or rewrite its ACL or owner.
constexpr acl_perm_t kChanging[] = {ACL_WRITE_DATA,       ACL_ADD_FILE,     ACL_APPEND_DATA,
                                    ACL_ADD_SUBDIRECTORY, ACL_DELETE_CHILD, ACL_DELETE,
                                    ACL_WRITE_SECURITY,   ACL_CHANGE_OWNER};

// True for an allow entry granting a changing permission to anyone but `owner`. Deny entries
// (~/Library's "everyone deny delete") only take rights away.
bool grants_others(acl_entry_t entry, const uuid_t owner) {
  acl_tag_t tag = ACL_UNDEFINED_TAG;
  if (acl_get_tag_type(entry, &tag) != 0 || tag != ACL_EXTENDED_ALLOW) return false;
  acl_permset_t permissions = nullptr;
  if (acl_get_permset(entry, &permissions) != 0) return false;
  bool changing = false;
  for (const acl_perm_t permission : kChanging) {
    if (acl_get_perm_np(permissions, permission) == 1) changing = true;
  }
  if (!changing) return false;
  void* qualifier = acl_get_qualifier(entry);
  if (qualifier == nullptr) return true;  // nobody named: counted as anyone
  const bool is_owner = std::memcmp(qualifier, owner, sizeof(uuid_t)) == 0;
  acl_free(qualifier);
  return !is_owner;
}

// The first granting entry of `acl`, or nothing.
bool find_grant(acl_t acl, const uuid_t owner, acl_entry_t& found) {
  acl_entry_t entry = nullptr;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 0;
       which = ACL_NEXT_ENTRY) {
    if (grants_others(entry, owner)) {
      found = entry;
      return true;
    }
  }
  return false;
}

bool owner_uuid(uid_t owner, uuid_t uuid) {
  return mbr_uid_to_uuid(owner, uuid) == 0;
}

}  // namespace

bool acl_lets_others_write(int descriptor, uid_t owner) noexcept {
  acl_t acl = acl_get_fd_np(descriptor, ACL_TYPE_EXTENDED);
  if (acl == nullptr) return false;  // no extended ACL at all
  uuid_t uuid;
  acl_entry_t entry = nullptr;
  // Without the owner's identity every granting entry counts.
  if (!owner_uuid(owner, uuid)) std::memset(uuid, 0, sizeof uuid);
  const bool grants = find_grant(acl, uuid, entry);
  acl_free(acl);
  return grants;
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
  acl_entry_t entry = nullptr;
  // Each removal restarts the listing: an entry's place changes as others go.
  while (find_grant(acl, uuid, entry)) {
    if (acl_delete_entry(acl, entry) != 0) break;
    removed = true;
  }
  const bool none_left = !find_grant(acl, uuid, entry);
  const bool set = !removed || acl_set_fd_np(descriptor, acl, ACL_TYPE_EXTENDED) == 0;
  acl_free(acl);
  return none_left && set;
}

}  // namespace lanternfold::platform::backend
