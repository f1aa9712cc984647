// The other script pieces VM operations combine into their task scripts:
// the stop script, the start script of a VM given only its row, and the
// console key set-up, which lets the panel's browser console log in to the
// node as the VM's account and reach nothing but `vm console-attach`.
#pragma once

#include <string>

#include "panel/models/models.h"
#include "panel/services/tasks/protocol.h"
#include "pkg/base/error.h"

namespace vmscript {

// Without force the guest is first asked to power down through QMP and
// given about a minute; with complete the text ends in the stage "Complete".
std::string BuildShutdownCommand(const models::VM& vm, bool force, bool complete);

// A start script and the secrets its task hands it apart from the text.
struct StartScript {
  std::string script;
  tasks::TaskSecrets secrets;
};

// The start script for the VM's node; a node that cannot be loaded gives a
// script that fails its task.
StartScript BuildStartCommand(const models::VM& vm);

// Makes the VM's console key pair on first use (stored encrypted in
// console_privatekey) and answers the set-up text for its public half.
// No VM: empty text, no error.
base::Result<std::string> EnsureConsoleKey(const models::VM* vm);

std::string BuildConsoleSetupCmd(const std::string& username, const std::string& public_key);

// One authorized_keys line forcing `vm console-attach <user>`.
std::string BuildConsoleAuthorizedKey(const std::string& username, const std::string& public_key);

// The node's account of a VM's name. The start script makes it with the
// VM's home and the console login shell, and remakes it at every start;
// the deletion removes it. Both touch it only while it is that VM's own:
// a name shared with any other account or group of the node (a system
// user, or a group such as the huge-pages group every VM joins) is never
// deleted, replaced or joined.
struct VMAccountTests {
  std::string read;  // bash statements reading the account and group into two variables
  std::string free;  // holds when the node has neither an account nor a group of the name
  std::string own;   // holds when the account is the VM's own (and the group, if any, its own)
};
VMAccountTests AccountTests(const std::string& name);

// The first statements of a new VM's script: the task ends unless the node
// has neither an account or group of the name nor a folder /home/<name>.
// The start script takes over a home it finds while the account is free
// (the console set-up makes it just before), so a folder already there,
// such as a container's home or a leftover of someone else's, must never
// reach it.
std::string NewAccountGuard(const std::string& name);

}  // namespace vmscript
