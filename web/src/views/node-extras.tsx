// Node actions beyond the node's own settings: pinning a VM's QEMU process to
// a processor and undoing it, the node's bandwidth throttle, and giving every
// VM of a server pool to one account.

import { Alert, Button, Group, Paper, Select, Stack, Text, TextInput } from "@mantine/core";
import { useMutation, useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { api } from "../api/client";
import type { NodeAction, NodeDetail } from "../api/types";
import { ConfirmDialog, FormError } from "../components/confirm";
import { cpuChoices, pinTaskDescription, throttleError } from "../forms/vm-extras";
import { useServerPools } from "../query/accounts";
import { keys } from "../query/keys";
import { useVMPage } from "../query/vms";
import { useTaskWindow } from "../tasks/window";

// A node action that may change VM rows as well as the node's: both lists
// are read again.
function useNodeVMAction(host: string) {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: (a: { action: NodeAction; form: Record<string, string> }) => api.nodeAction(host, a.action, a.form),
    onSuccess: () => Promise.all([qc.invalidateQueries({ queryKey: keys.nodes }), qc.invalidateQueries({ queryKey: keys.vms }), qc.invalidateQueries({ queryKey: keys.tasks })]),
  });
}

function Done({ text, onClose }: { text: string | null; onClose: () => void }) {
  if (!text) return null;
  return (
    <Alert color="green" variant="light" role="status" withCloseButton closeButtonLabel="Dismiss" onClose={onClose} data-testid="node-extra-result">
      {text}
    </Alert>
  );
}

// The pin actions answer only "ok"; the task they queued is the newest one
// with their description, whose log window opens.
export function CpuPinForm({ host, cores }: { host: string; cores: number }) {
  const act = useNodeVMAction(host);
  const vms = useVMPage({ limit: 200, offset: 0, status: "", node: host, owner: "", search: "", sort_by: "username", sort_dir: "asc" });
  const { open } = useTaskWindow();
  const [vm, setVm] = useState<string | null>(null);
  const [cpu, setCpu] = useState<string | null>(null);
  const [done, setDone] = useState<string | null>(null);
  const run = (action: "cpu-pin" | "cpu-reset") => {
    if (!vm) return;
    setDone(null);
    act.mutate(
      { action, form: action === "cpu-pin" ? { vm, cpu: cpu ?? "" } : { vm } },
      {
        onSuccess: async () => {
          setDone(action === "cpu-pin" ? `The process of ${vm} is being pinned to CPU ${cpu}.` : `The pin of ${vm} is being undone.`);
          const want = pinTaskDescription(action, vm);
          const page = await api.tasks({ limit: 20, offset: 0 }).catch(() => null);
          const task = page?.rows.find((t) => t.description === want);
          if (task) open(task.id);
        },
      },
    );
  };
  const names = (vms.data?.rows ?? []).map((r) => r.username);
  return (
    <Paper withBorder p="md" component="section" aria-label="Pin a VM's process">
      <Stack gap="xs">
        <Text fw={600}>Pin a VM's process</Text>
        <Text size="sm" c="dimmed">
          Holds the QEMU process of a VM on {host} to one processor until undone or the VM restarts.
        </Text>
        <form
          onSubmit={(e) => {
            e.preventDefault();
            if (vm && cpu !== null) run("cpu-pin");
          }}
        >
          <Group gap="xs" align="flex-end" wrap="wrap">
            <Select
              label="VM"
              data={names}
              value={vm}
              onChange={setVm}
              searchable
              placeholder={vms.isPending ? "Loading VMs…" : vms.isError ? "The VMs could not be loaded" : names.length === 0 ? `No VM on ${host}` : "Choose a VM"}
              w={220}
            />
            <Select label="CPU" data={cpuChoices(cores)} value={cpu} onChange={setCpu} placeholder="Processor" w={120} />
            <Button type="submit" variant="default" disabled={!vm || cpu === null} loading={act.isPending && act.variables?.action === "cpu-pin"}>
              Pin
            </Button>
            <Button variant="default" disabled={!vm} loading={act.isPending && act.variables?.action === "cpu-reset"} onClick={() => run("cpu-reset")}>
              Undo pin
            </Button>
          </Group>
        </form>
        {vms.isError && <FormError error={vms.error} />}
        <FormError error={act.error} />
        <Done text={done} onClose={() => setDone(null)} />
      </Stack>
    </Paper>
  );
}

export function NodeThrottle({ d }: { d: NodeDetail }) {
  const host = d.node.hostname;
  const act = useNodeVMAction(host);
  const current = d.node.bw_throttle_speed_mbps;
  const [value, setValue] = useState(current ? String(current) : "");
  const [done, setDone] = useState<string | null>(null);
  const error = throttleError(value);
  return (
    <Paper withBorder p="md" component="section" aria-label="Bandwidth throttle">
      <Stack gap="xs">
        <Text fw={600}>Bandwidth throttle</Text>
        <Text size="sm" c="dimmed" data-testid="node-throttle-now">
          {current ? `Every VM of ${host} is held to ${current} Mbit/s.` : `No throttle for the VMs of ${host}.`}
        </Text>
        <form
          onSubmit={(e) => {
            e.preventDefault();
            if (error) return;
            const v = value.trim();
            setDone(null);
            act.mutate({ action: "save", form: { setting: "bw_throttle_speed_mbps", value: v } }, { onSuccess: () => setDone(v === "" ? "The throttle was lifted." : `The throttle is now ${v} Mbit/s.`) });
          }}
        >
          <Group gap="xs" align="flex-start">
            <TextInput label="Throttle (Mbit/s)" description="Empty lifts the throttle" inputMode="numeric" value={value} onChange={(e) => setValue(e.currentTarget.value)} error={error} w={200} />
            <Button type="submit" variant="default" mt={47} loading={act.isPending}>
              {value.trim() === "" ? "Lift throttle" : "Save throttle"}
            </Button>
          </Group>
        </form>
        <FormError error={act.error} />
        <Done text={done} onClose={() => setDone(null)} />
      </Stack>
    </Paper>
  );
}

export function PoolOwner({ d }: { d: NodeDetail }) {
  const host = d.node.hostname;
  const act = useNodeVMAction(host);
  const pools = useServerPools();
  const [pool, setPool] = useState<string | null>(d.node.pool || null);
  const [user, setUser] = useState("");
  const [touched, setTouched] = useState(false);
  const [confirm, setConfirm] = useState(false);
  const [done, setDone] = useState<string | null>(null);
  const names = (pools.data ?? []).map((p) => p.name);
  const userError = touched && user.trim() === "" ? "Enter the account's user name" : undefined;
  return (
    <Paper withBorder p="md" component="section" aria-label="Give a pool's VMs to one account">
      <Stack gap="xs">
        <Text fw={600}>Give a pool's VMs to one account</Text>
        <Text size="sm" c="dimmed">
          Every VM on every node of the pool gets the account as its owner.
        </Text>
        <form
          onSubmit={(e) => {
            e.preventDefault();
            setTouched(true);
            if (pool && user.trim() !== "") setConfirm(true);
          }}
        >
          <Group gap="xs" align="flex-start" wrap="wrap">
            <Select
              label="Server pool"
              data={names}
              value={pool}
              onChange={setPool}
              placeholder={pools.isPending ? "Loading pools…" : pools.isError ? "The pools could not be loaded" : names.length === 0 ? "No server pool yet" : "Choose a pool"}
              error={touched && !pool ? "Choose a pool" : undefined}
              w={200}
            />
            <TextInput label="New owner" value={user} onChange={(e) => setUser(e.currentTarget.value)} error={userError} w={200} />
            <Button type="submit" variant="default" mt={25}>
              Give VMs
            </Button>
          </Group>
        </form>
        {pools.isError && <FormError error={pools.error} />}
        {!confirm && <FormError error={act.error} />}
        <Done text={done} onClose={() => setDone(null)} />
      </Stack>
      <ConfirmDialog
        opened={confirm}
        title={`Give the VMs of ${pool ?? ""} to ${user.trim()}`}
        confirmLabel="Give VMs"
        busy={act.isPending}
        error={act.error}
        onClose={() => setConfirm(false)}
        onConfirm={() =>
          pool &&
          act.mutate(
            { action: "pool-change-owner", form: { pool, username: user.trim() } },
            {
              onSuccess: () => {
                setConfirm(false);
                setDone(`Every VM of ${pool} now belongs to ${user.trim()}.`);
              },
            },
          )
        }
      >
        Make {user.trim()} the owner of every VM on the nodes of the pool {pool}? Their current owners lose them.
      </ConfirmDialog>
    </Paper>
  );
}
