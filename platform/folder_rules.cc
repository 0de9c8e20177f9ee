#include "platform/folder_rules.h"

#include <sys/stat.h>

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

FolderVerdict refused(const char* reason) {
  return FolderVerdict{Verdict::refused, reason};
}

}  // namespace

FolderVerdict judge_folder(const FolderFacts& facts, FolderRole role, uid_t user) {
  if (role == FolderRole::on_the_way) {
    // The walk follows a link only out of a folder that passed; the target is judged itself.
    if (facts.is_link) return {};
    if (!facts.is_folder) return refused("it is not a folder");
    if (facts.owner != user && facts.owner != 0) return refused("it belongs to another user");
    if (others_may_change(facts)) return refused("other users may change it");
    return {};
  }
  if (facts.is_link) return refused("it is a link");
  if (!facts.is_folder) return refused("it is not a folder");
  if (facts.owner == user) {
    // Ours to put right: an earlier version, or a loose file-creation mask, made it so.
    if (others_may_write(facts) || is_sticky(facts)) {
      return FolderVerdict{Verdict::repair, "other users may change it"};
    }
    if ((facts.mode & 07777) != 0700) return FolderVerdict{Verdict::repair, "its mode is not 0700"};
    return {};
  }
  // Lanternfold itself may be root's (an administrator's install); nothing below it. Sticky
  // excuses nothing here: another user could make AI Apps in it first.
  if (role == FolderRole::own && facts.owner == 0) {
    if (others_may_write(facts)) return refused("other users may change it");
    return {};
  }
  return refused("it belongs to another user");
}

FolderVerdict judge_link(const FolderFacts& link, const FolderFacts& holder, uid_t user) {
  if (link.owner == user || link.owner == 0) return {};
  if (is_sticky(holder) && others_may_write(holder)) {
    return refused("it is another user's link in a folder others may write");
  }
  return {};
}

}  // namespace lanternfold::platform
