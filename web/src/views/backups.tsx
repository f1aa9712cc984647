import { Anchor, Badge, Group, Pagination, Stack, Table, Text, Title } from "@mantine/core";
import { Link } from "react-router";
import { useLatestSearchParams } from "../app/search-params";
import { FilterText } from "../components/filter-text";
import { ScrollTable } from "../components/scroll-table";
import { EmptyState, ErrorState, TableSkeleton } from "../components/states";
import { bytesText } from "../forms/fleet";
import { useBackupPage } from "../query/vms";
import { formatTime } from "../tasks/model";

const LIMIT = 50;

// Every VM's backups across the nodes; restoring happens on the VM's page.
export default function BackupsView() {
  const [params, setParams] = useLatestSearchParams();
  const pageRaw = Number(params.get("page"));
  const page = Number.isSafeInteger(pageRaw) && pageRaw >= 1 ? pageRaw : 1;
  const node = params.get("node") ?? "";
  const owner = params.get("owner") ?? "";
  const q = useBackupPage({ limit: LIMIT, offset: (page - 1) * LIMIT, node, owner });
  const set = (k: string, v: string) =>
    setParams((cur) => {
      const n = new URLSearchParams(cur);
      if (v === "") n.delete(k);
      else n.set(k, v);
      n.delete("page");
      return n;
    });
  const total = q.data?.total ?? 0;
  const pages = Math.max(1, Math.ceil(total / LIMIT));
  return (
    <Stack gap="md">
      <div>
        <Title order={1} size="h3">
          Backups
        </Title>
        <Text size="sm" c="dimmed">
          The backups of every VM, newest first. Open a VM to take or restore one.
        </Text>
      </div>
      <Group gap="xs" wrap="wrap">
        <FilterText label="Node" value={node} onCommit={(v) => set("node", v)} width={180} />
        <FilterText label="VM" value={owner} onCommit={(v) => set("owner", v)} width={180} />
      </Group>
      {q.isPending ? (
        <TableSkeleton />
      ) : q.isError ? (
        <ErrorState error={q.error} what="the backups" onRetry={() => void q.refetch()} />
      ) : q.data.rows.length === 0 ? (
        <EmptyState title={node || owner ? "No backup matches" : "No backups yet"} hint="Backups are taken from a VM's page or by its schedule." />
      ) : (
        <>
          <ScrollTable label="Backups table" minWidth={760}>
            <Table striped verticalSpacing={4} fz="sm" aria-label="Backups">
              <Table.Thead>
                <Table.Tr>
                  <Table.Th>VM</Table.Th>
                  <Table.Th>Taken</Table.Th>
                  <Table.Th>Kind</Table.Th>
                  <Table.Th>Node</Table.Th>
                  <Table.Th>Size</Table.Th>
                  <Table.Th>File</Table.Th>
                </Table.Tr>
              </Table.Thead>
              <Table.Tbody>
                {q.data.rows.map((b) => (
                  <Table.Tr key={b.id} data-testid={`backup-row-${b.id}`}>
                    <Table.Td>
                      {b.orphaned ? (
                        <Group gap={4} wrap="nowrap">
                          <Text size="sm">{b.owner}</Text>
                          <Badge size="xs" color="gray" variant="light">
                            VM gone
                          </Badge>
                        </Group>
                      ) : (
                        <Anchor component={Link} to={`/vms/${encodeURIComponent(b.owner)}?tab=backups`} size="sm">
                          {b.owner}
                        </Anchor>
                      )}
                    </Table.Td>
                    <Table.Td>{formatTime(b.created)}</Table.Td>
                    <Table.Td>{b.type}</Table.Td>
                    <Table.Td>{b.server}</Table.Td>
                    <Table.Td>{bytesText(b.size)}</Table.Td>
                    <Table.Td ff="monospace">{b.filename}</Table.Td>
                  </Table.Tr>
                ))}
              </Table.Tbody>
            </Table>
          </ScrollTable>
          <Group justify="space-between">
            <Text size="sm" c="dimmed">
              {total} backup{total === 1 ? "" : "s"}
            </Text>
            <Pagination total={pages} value={Math.min(page, pages)} onChange={(p) => setParams((cur) => { const n = new URLSearchParams(cur); n.set("page", String(p)); return n; })} size="sm" getControlProps={(c) => ({ "aria-label": `${c} page` })} />
          </Group>
        </>
      )}
    </Stack>
  );
}
