#include "platform/folder_rules.h"

#include <sys/stat.h>

#include <cstring>

namespace lanternfold::platform {

namespace {

bool others_may_write(const FolderFacts& facts) {
  return (facts.mode & (S_IWGRP | S_IWOTH)) != 0 || facts.acl_lets_others_write;
}

bool is_sticky(const FolderFacts& facts) {
  return (facts.mode & S_ISVTX) != 0;
}

// Sticky, others may only add their own entries: enough for a folder on the way (/tmp).
bool others_may_change(const FolderFacts& facts) {
  return others_may_write(facts) && !is_sticky(facts);
}

FolderVerdict refused(FolderReason reason) {
  return FolderVerdict{Verdict::refused, reason, 0};
}

}  // namespace

std::string reason_text(const FolderVerdict& verdict) {
  switch (verdict.reason) {
    case FolderReason::none:
      return "";
    case FolderReason::is_link:
      return "it is a link";
    case FolderReason::not_a_folder:
      return "it is not a folder";
    case FolderReason::another_users:
      return "it belongs to another user";
    case FolderReason::others_may_change:
      return "other users may change it";
    case FolderReason::mode_not_private:
      return "its mode is not 0700";
    case FolderReason::too_many_links:
      return "it leads through too many links";
    case FolderReason::unreadable_link:
      return "its link could not be read";
    case FolderReason::planted_link:
      return "it is another user's link in a folder others may write";
    case FolderReason::keeps_changing:
      return "it keeps changing";
    case FolderReason::cannot_open:
      return std::string("it could not be opened (") + std::strerror(verdict.error) + ")";
    case FolderReason::sandboxed:
      return "the sandbox of the app that started Lanternfold's bridge, or the system's privacy "
             "protection, keeps it out (Operation not permitted)";
    case FolderReason::volume_keeps_no_permissions:
      return "its volume (" + verdict.volume_format + ") keeps no permissions";
    case FolderReason::volume_cannot_lock:
      return "its volume (" + verdict.volume_format + ") cannot lock files";
  }
  return "";
}

FolderVerdict judge_folder(const FolderFacts& facts, FolderRole role, uid_t user) {
  if (role == FolderRole::on_the_way) {
    // The walk follows a link only out of a folder that passed; the target is judged itself.
    if (facts.is_link) return {};
    if (!facts.is_folder) return refused(FolderReason::not_a_folder);
    if (facts.owner != user && facts.owner != 0) return refused(FolderReason::another_users);
    if (others_may_change(facts)) return refused(FolderReason::others_may_change);
    return {};
  }
  if (facts.is_link) return refused(FolderReason::is_link);
  if (!facts.is_folder) return refused(FolderReason::not_a_folder);
  if (facts.owner == user) {
    // Ours to put right: a loose file-creation mask, or another program, made it so.
    if (others_may_write(facts) || is_sticky(facts)) {
      return FolderVerdict{Verdict::repair, FolderReason::others_may_change, 0};
    }
    if ((facts.mode & 07777) != 0700)
      return FolderVerdict{Verdict::repair, FolderReason::mode_not_private, 0};
    return {};
  }
  // Lanternfold itself may be root's (an administrator's install); nothing below it. Sticky
  // excuses nothing here: another user could make AI Apps in it first.
  if (role == FolderRole::own && facts.owner == 0) {
    if (others_may_write(facts)) return refused(FolderReason::others_may_change);
    return {};
  }
  return refused(FolderReason::another_users);
}

FolderVerdict judge_link(const FolderFacts& link, const FolderFacts& holder, uid_t user) {
  if (link.owner == user || link.owner == 0) return {};
  if (is_sticky(holder) && others_may_write(holder)) {
    return refused(FolderReason::planted_link);
  }
  return {};
}

}  // namespace lanternfold::platform
