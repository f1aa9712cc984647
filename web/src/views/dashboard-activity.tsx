// The administrator's overview on the dashboard: how many nodes, VMs,
// accounts and containers the panel holds, and a page of the action log of
// VMs and containers. Both are read again when a VM or container changes.

import { Anchor, Card, Group, Pagination, SimpleGrid, Skeleton, Stack, Table, Text, Title, UnstyledButton } from "@mantine/core";
import { useQueryClient } from "@tanstack/react-query";
import { Box, HardDrive, Server, Users, type LucideIcon } from "lucide-react";
import { Link } from "react-router";
import type { DashboardSummary } from "../api/types";
import { useLatestSearchParams } from "../app/search-params";
import { ScrollTable } from "../components/scroll-table";
import { EmptyState, ErrorState, TableSkeleton } from "../components/states";
import { useLiveEvent } from "../events/live";
import { auditTime, pageCount, pageParam } from "../forms/logs";
import { keys } from "../query/keys";
import { useAuditLog, useDashboardSummary } from "../query/logs";
import { useTaskWindow } from "../tasks/window";
import classes from "./dashboard.module.css";

const COUNTS: { key: keyof DashboardSummary; label: string; to: string; icon: LucideIcon }[] = [
  { key: "servers", label: "Nodes", to: "/nodes", icon: Server },
  { key: "vms", label: "VMs", to: "/vms", icon: HardDrive },
  { key: "users", label: "Accounts", to: "/users", icon: Users },
  { key: "containers", label: "Containers", to: "/containers", icon: Box },
];

const AUDIT_LIMIT = 10;

export function useActivityRefresh() {
  const qc = useQueryClient();
  useLiveEvent("vm_update", () => {
    void qc.invalidateQueries({ queryKey: keys.dashboardSummary });
    void qc.invalidateQueries({ queryKey: keys.auditLog });
  });
}

export function DashboardCounts() {
  const q = useDashboardSummary();
  if (q.isError) return <ErrorState error={q.error} what="the object counts" onRetry={() => void q.refetch()} />;
  return (
    <SimpleGrid cols={{ base: 2, sm: 4 }} spacing="md" data-testid="dashboard-counts">
      {COUNTS.map((c) => (
        <UnstyledButton key={c.key} component={Link} to={c.to} aria-label={q.data ? `${c.label}: ${q.data[c.key]}` : c.label} className={classes.countCard}>
          <Card withBorder padding="md" radius="md" h="100%">
            <Group justify="space-between" wrap="nowrap" gap="xs">
              <Text size="sm" c="dimmed">
                {c.label}
              </Text>
              <c.icon size={18} aria-hidden />
            </Group>
            {q.isPending ? (
              <Skeleton height={30} width={60} mt={6} />
            ) : (
              <Text fz={28} fw={700} lh={1.3} data-testid={`count-${c.key}`}>
                {q.data[c.key]}
              </Text>
            )}
          </Card>
        </UnstyledButton>
      ))}
    </SimpleGrid>
  );
}

export function ActionLog() {
  const [params, setParams] = useLatestSearchParams();
  const page = pageParam(params.get("audit_page"));
  const q = useAuditLog({ limit: AUDIT_LIMIT, offset: (page - 1) * AUDIT_LIMIT });
  const { open } = useTaskWindow();
  const setPage = (p: number) =>
    setParams((cur) => {
      const n = new URLSearchParams(cur);
      if (p > 1) n.set("audit_page", String(p));
      else n.delete("audit_page");
      return n;
    });

  let body;
  if (q.isPending) body = <TableSkeleton rows={4} />;
  else if (q.isError) body = <ErrorState error={q.error} what="the action log" onRetry={() => void q.refetch()} />;
  else if (q.data.rows.length === 0 && page === 1)
    body = <EmptyState title="No actions yet" hint="Starting, stopping, reinstalling or changing a VM or a container is recorded here." />;
  else {
    const pages = pageCount(q.data.total, AUDIT_LIMIT);
    body = (
      <>
        <ScrollTable label="Action log" minWidth={620}>
          <Table striped verticalSpacing={4} fz="sm" aria-label="Action log" data-testid="audit-log">
            <Table.Thead>
              <Table.Tr>
                <Table.Th w={190}>Time</Table.Th>
                <Table.Th>Account</Table.Th>
                <Table.Th>What</Table.Th>
                <Table.Th w={80}>Task</Table.Th>
              </Table.Tr>
            </Table.Thead>
            <Table.Tbody>
              {q.data.rows.map((r) => (
                <Table.Tr key={r.id} data-testid={`audit-row-${r.id}`}>
                  <Table.Td style={{ whiteSpace: "nowrap" }}>{auditTime(r)}</Table.Td>
                  <Table.Td>{r.username || "—"}</Table.Td>
                  <Table.Td style={{ wordBreak: "break-word" }}>{r.desc || "—"}</Table.Td>
                  <Table.Td>
                    {r.task_id ? (
                      <Anchor component="button" type="button" size="sm" onClick={() => open(r.task_id ?? 0)} aria-label={`Open the log of task ${r.task_id}`}>
                        #{r.task_id}
                      </Anchor>
                    ) : (
                      "—"
                    )}
                  </Table.Td>
                </Table.Tr>
              ))}
            </Table.Tbody>
          </Table>
        </ScrollTable>
        <Group justify="space-between" wrap="wrap">
          <Text size="sm" c="dimmed" data-testid="audit-total">
            {q.data.total} action{q.data.total === 1 ? "" : "s"}
          </Text>
          <Pagination total={pages} value={Math.min(page, pages)} onChange={setPage} size="sm" getControlProps={(c) => ({ "aria-label": `${c} page of the action log` })} />
        </Group>
      </>
    );
  }
  return (
    <Card withBorder padding="md" radius="md">
      <Stack gap="sm">
        <Group justify="space-between">
          <Title order={2} size="h5">
            VM and container actions
          </Title>
          <Text component={Link} to="/settings/logs?type=action" size="sm" className={classes.link}>
            All logs
          </Text>
        </Group>
        {body}
      </Stack>
    </Card>
  );
}
