#include "platform/folder_rules.h"

#include <sys/stat.h>

namespace lanternfold::platform {

namespace {

bool others_may_change(const FolderFacts& facts) {
  const bool shared = (facts.mode & (S_IWGRP | S_IWOTH)) != 0 || facts.acl_lets_others_write;
  return shared && (facts.mode & S_ISVTX) == 0;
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
    if (others_may_change(facts) || (facts.mode & S_ISVTX) != 0 || facts.acl_lets_others_write) {
      return FolderVerdict{Verdict::repair, "other users may change it"};
    }
    if ((facts.mode & 07777) != 0700) return FolderVerdict{Verdict::repair, "its mode is not 0700"};
    return {};
  }
  // Lanternfold itself may be root's (an administrator's install); nothing below it.
  if (role == FolderRole::own && facts.owner == 0) {
    if (others_may_change(facts)) return refused("other users may change it");
    return {};
  }
  return refused("it belongs to another user");
}

}  // namespace lanternfold::platform
