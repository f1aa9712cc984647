import { ActionIcon, Badge, Button, Group, SegmentedControl, SimpleGrid, Stack, Switch, Table, Text, TextInput, Textarea } from "@mantine/core";
import { Pencil, Plus, Search, Trash2 } from "lucide-react";
import { useState } from "react";
import type { Plan } from "../api/types";
import { ConfirmDialog } from "../components/confirm";
import { FormDialog } from "../components/form-dialog";
import { SubPage } from "../components/page";
import { SortTh, type Sort } from "../components/sortable";
import { EmptyState, ErrorState, TableSkeleton } from "../components/states";
import { EMPTY_PLAN, filterRows, ownsPlan, planBody, planErrors, planToForm, sortRows, storedPlanName, type PlanErrors, type PlanForm } from "../forms/accounts";
import { useDeletePlan, usePlans, useSavePlan } from "../query/accounts";
import { useAccount } from "../query/session";

type SortKey = "name" | "type" | "cpu_cores" | "memory" | "disk_quota" | "bandwidth";

export default function PlansView() {
  const { role, user } = useAccount();
  const admin = role === "admin";
  const q = usePlans();
  const [filter, setFilter] = useState("");
  const [sort, setSort] = useState<Sort<SortKey>>({ key: "name", dir: "asc" });
  // null: closed; "new": creating; a plan: editing it.
  const [editing, setEditing] = useState<Plan | "new" | null>(null);
  const [deleting, setDeleting] = useState<string | null>(null);
  const del = useDeletePlan();
  const rows = sortRows(filterRows(q.data ?? [], filter, ["name", "type", "description"]), sort.key, sort.dir);
  const closeDelete = () => {
    setDeleting(null);
    del.reset();
  };

  return (
    <SubPage
      back="/settings"
      backLabel="Settings"
      title="Plans"
      hint={admin ? "Resource limits that VMs and containers are created with." : `Your plans; their names begin with ${user.username}_.`}
      action={
        <Button leftSection={<Plus size={16} aria-hidden />} onClick={() => setEditing("new")}>
          New plan
        </Button>
      }
    >
      {q.isPending ? (
        <TableSkeleton rows={4} />
      ) : q.isError ? (
        <ErrorState error={q.error} what="the plans" onRetry={() => void q.refetch()} />
      ) : (q.data ?? []).length === 0 ? (
        <EmptyState title="No plans yet" hint="Create a plan to offer a fixed set of limits when VMs are created." />
      ) : (
        <Stack gap="sm">
          <TextInput
            aria-label="Filter plans"
            placeholder="Filter"
            leftSection={<Search size={14} aria-hidden />}
            value={filter}
            onChange={(e) => setFilter(e.currentTarget.value)}
            w={240}
          />
          <Table.ScrollContainer minWidth={720}>
            <Table striped verticalSpacing={6} fz="sm" aria-label="Plans">
              <Table.Thead>
                <Table.Tr>
                  <SortTh k="name" sort={sort} onSort={setSort}>
                    Name
                  </SortTh>
                  <SortTh k="type" sort={sort} onSort={setSort}>
                    Type
                  </SortTh>
                  <SortTh k="cpu_cores" sort={sort} onSort={setSort}>
                    CPU
                  </SortTh>
                  <SortTh k="memory" sort={sort} onSort={setSort}>
                    Memory
                  </SortTh>
                  <SortTh k="disk_quota" sort={sort} onSort={setSort}>
                    Disk
                  </SortTh>
                  <SortTh k="bandwidth" sort={sort} onSort={setSort}>
                    Bandwidth
                  </SortTh>
                  <Table.Th>Throttle</Table.Th>
                  <Table.Th w={80} />
                </Table.Tr>
              </Table.Thead>
              <Table.Tbody>
                {rows.map((p) => {
                  const mine = ownsPlan(p.name, user.username, admin);
                  return (
                    <Table.Tr key={p.name} data-testid={`plan-row-${p.name}`}>
                      <Table.Td fw={500}>
                        {p.name}
                        {p.description && (
                          <Text size="xs" c="dimmed" truncate maw={260}>
                            {p.description}
                          </Text>
                        )}
                      </Table.Td>
                      <Table.Td>{p.type}</Table.Td>
                      <Table.Td>
                        {p.cpu_cores} × {p.cpu_clock}%
                      </Table.Td>
                      <Table.Td>{p.memory || "—"}</Table.Td>
                      <Table.Td>{p.disk_quota || "—"}</Table.Td>
                      <Table.Td>{p.bandwidth || "—"}</Table.Td>
                      <Table.Td>{p.bw_throttle_enabled ? <Badge variant="light">on</Badge> : "—"}</Table.Td>
                      <Table.Td>
                        {mine && (
                          <Group gap={2} wrap="nowrap">
                            <ActionIcon variant="subtle" aria-label={`Edit ${p.name}`} onClick={() => setEditing(p)}>
                              <Pencil size={16} aria-hidden />
                            </ActionIcon>
                            <ActionIcon variant="subtle" color="red" aria-label={`Delete ${p.name}`} onClick={() => setDeleting(p.name)}>
                              <Trash2 size={16} aria-hidden />
                            </ActionIcon>
                          </Group>
                        )}
                      </Table.Td>
                    </Table.Tr>
                  );
                })}
              </Table.Tbody>
            </Table>
          </Table.ScrollContainer>
          {rows.length === 0 && (
            <Text size="sm" c="dimmed">
              No plan matches the filter.
            </Text>
          )}
        </Stack>
      )}
      {editing !== null && (
        <PlanDialog plan={editing === "new" ? null : editing} account={user.username} admin={admin} onClose={() => setEditing(null)} />
      )}
      <ConfirmDialog
        opened={deleting !== null}
        title={`Delete ${deleting ?? ""}`}
        confirmLabel="Delete"
        busy={del.isPending}
        error={del.error}
        onClose={closeDelete}
        onConfirm={() => deleting && del.mutate(deleting, { onSuccess: closeDelete })}
      >
        Delete the plan {deleting}? VMs created with it keep their limits.
      </ConfirmDialog>
    </SubPage>
  );
}

const LIMIT_FIELDS: readonly [keyof PlanForm, string][] = [
  ["memory", "Memory"],
  ["disk_quota", "Disk quota"],
  ["disk_speed", "Disk speed"],
  ["disk_iops", "Disk IOPS"],
  ["bandwidth", "Bandwidth"],
  ["port_speed", "Port speed"],
];

function PlanDialog({ plan, account, admin, onClose }: { plan: Plan | null; account: string; admin: boolean; onClose: () => void }) {
  const creating = plan === null;
  const [f, setF] = useState<PlanForm>(plan ? planToForm(plan) : EMPTY_PLAN);
  const [touched, setTouched] = useState(false);
  const save = useSavePlan();
  const errors: PlanErrors = touched ? planErrors(f, creating) : {};
  const text = (k: keyof PlanForm) => ({
    value: String(f[k]),
    onChange: (e: React.ChangeEvent<HTMLInputElement | HTMLTextAreaElement>) => {
      const v = e.currentTarget.value;
      setF((cur) => ({ ...cur, [k]: v }));
    },
    error: errors[k],
  });
  const submit = () => {
    setTouched(true);
    if (Object.keys(planErrors(f, creating)).length > 0) return;
    save.mutate({ name: plan?.name ?? null, form: planBody(f, creating) }, { onSuccess: onClose });
  };
  const stored = storedPlanName(f.name, account, admin);
  return (
    <FormDialog
      title={creating ? "New plan" : `Edit ${plan.name}`}
      size="lg"
      submitLabel={creating ? "Create" : "Save"}
      busy={save.isPending}
      error={save.error}
      onSubmit={submit}
      onClose={onClose}
    >
      {creating && (
        <TextInput
          label="Name"
          required
          data-autofocus
          {...text("name")}
          description={!admin && f.name.trim() !== "" ? `Stored as ${stored}` : undefined}
        />
      )}
      <div>
        <Text size="sm" fw={500} mb={4}>
          Type
        </Text>
        <SegmentedControl
          data={[
            { value: "vm", label: "VM" },
            { value: "container", label: "Container" },
          ]}
          value={f.type.trim().toLowerCase() === "container" ? "container" : "vm"}
          onChange={(v) => setF((cur) => ({ ...cur, type: v }))}
        />
      </div>
      <Textarea label="Description" autosize minRows={1} {...text("description")} />
      <SimpleGrid cols={{ base: 1, sm: 2 }}>
        <TextInput label="CPU cores" required inputMode="numeric" {...text("cpu_cores")} />
        <TextInput label="CPU limit (%)" required inputMode="numeric" {...text("cpu_clock")} />
        {LIMIT_FIELDS.map(([k, label]) => (
          <TextInput key={k} label={label} {...text(k)} />
        ))}
      </SimpleGrid>
      <Switch
        label="Throttle bandwidth when over the limit"
        checked={f.bw_throttle_enabled}
        onChange={(e) => {
          const on = e.currentTarget.checked;
          setF((cur) => ({ ...cur, bw_throttle_enabled: on }));
        }}
      />
      <SimpleGrid cols={{ base: 1, sm: 3 }}>
        <TextInput label="Throttled speed (Mbit/s)" inputMode="numeric" {...text("bw_throttle_speed_mbps")} />
        <TextInput label="95th percentile limit (Mbit/s)" inputMode="numeric" {...text("bw_limit_mbps")} />
        <TextInput label="Monthly transfer (bytes)" inputMode="numeric" {...text("bw_limit_bytes")} />
      </SimpleGrid>
    </FormDialog>
  );
}
