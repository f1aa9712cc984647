import { Badge, Button, Group, Paper, Progress, Select, Stack, Table, Text, TextInput, Title } from "@mantine/core";
import { Download, RefreshCw, Trash2 } from "lucide-react";
import { useState } from "react";
import type { ISO } from "../api/vm-types";
import { ConfirmDialog, FormError } from "../components/confirm";
import { FormDialog } from "../components/form-dialog";
import { ScrollTable } from "../components/scroll-table";
import { EmptyState, ErrorState, TableSkeleton } from "../components/states";
import { bytesText } from "../forms/fleet";
import { isoDownloadErrors } from "../forms/vms";
import { useAccount } from "../query/session";
import { useISOAction, useISOs } from "../query/vms";
import { formatTime } from "../tasks/model";
import { useTaskWindow } from "../tasks/window";

export default function ISOsView() {
  const { role } = useAccount();
  const admin = role === "admin";
  const q = useISOs();
  const act = useISOAction<Record<string, unknown>>();
  const { open } = useTaskWindow();
  const [downloading, setDownloading] = useState(false);
  const [removing, setRemoving] = useState<ISO | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const servers = q.data?.servers.map((s) => s.hostname) ?? [];

  return (
    <Stack gap="md">
      <Group justify="space-between" align="flex-end" wrap="wrap">
        <div>
          <Title order={1} size="h3">
            ISO library
          </Title>
          <Text size="sm" c="dimmed">
            Installation images on the nodes; a VM boots from those on its own node.
          </Text>
        </div>
        {admin && (
          <Group gap="xs">
            <Button variant="default" leftSection={<RefreshCw size={14} aria-hidden />} loading={act.isPending && act.variables?.action === "refresh"} onClick={() => act.mutate({ action: "refresh", form: {} }, { onSuccess: (r) => setNote(String(r["message"] ?? "The library was read again from the nodes.")) })}>
              Read the nodes again
            </Button>
            <Button leftSection={<Download size={14} aria-hidden />} onClick={() => setDownloading(true)}>
              Download an image
            </Button>
          </Group>
        )}
      </Group>
      {!downloading && removing === null && <FormError error={act.error} />}
      {note && (
        <Text size="sm" role="status">
          {note}
        </Text>
      )}
      {q.data && q.data.total_quota > 0 && (
        <Paper withBorder p="sm" maw={420}>
          <Text size="sm">
            Space used: {bytesText(q.data.total_used)} of {bytesText(q.data.total_quota)}
          </Text>
          <Progress value={Math.min(100, (q.data.total_used * 100) / q.data.total_quota)} aria-label="Space used by images" mt={4} />
        </Paper>
      )}
      {q.isPending ? (
        <TableSkeleton />
      ) : q.isError ? (
        <ErrorState error={q.error} what="the ISO library" onRetry={() => void q.refetch()} />
      ) : q.data.isos.length === 0 ? (
        <EmptyState title="No images yet" hint={admin ? "Download an image to a node from its address." : "Ask an administrator to add installation images."} />
      ) : (
        <ScrollTable label="ISO images table" minWidth={720}>
          <Table striped verticalSpacing={4} fz="sm" aria-label="ISO images">
            <Table.Thead>
              <Table.Tr>
                <Table.Th>File</Table.Th>
                <Table.Th>Node</Table.Th>
                <Table.Th>Size</Table.Th>
                <Table.Th>Added</Table.Th>
                <Table.Th>State</Table.Th>
                {admin && <Table.Th>Actions</Table.Th>}
              </Table.Tr>
            </Table.Thead>
            <Table.Tbody>
              {q.data.isos.map((i) => (
                <Table.Tr key={i.id} data-testid={`iso-row-${i.filename}`}>
                  <Table.Td ff="monospace">{i.filename}</Table.Td>
                  <Table.Td>{i.node}</Table.Td>
                  <Table.Td>{bytesText(i.size)}</Table.Td>
                  <Table.Td>{i.uploaded ? formatTime(i.uploaded) : "—"}</Table.Td>
                  <Table.Td>
                    {i.task_id > 0 ? (
                      <Group gap={6} wrap="nowrap">
                        <Progress value={i.task_percent} w={80} size="sm" aria-label={`Download of ${i.filename}`} />
                        <Button size="compact-xs" variant="subtle" onClick={() => open(i.task_id)}>
                          {i.task_percent} %
                        </Button>
                      </Group>
                    ) : (
                      <Badge variant="light" color="green">
                        ready
                      </Badge>
                    )}
                  </Table.Td>
                  {admin && (
                    <Table.Td>
                      {i.task_id > 0 ? (
                        <Button size="compact-xs" variant="default" onClick={() => act.mutate({ action: "cancel-download", form: { id: String(i.id) } })}>
                          Cancel download
                        </Button>
                      ) : (
                        <Button size="compact-xs" variant="light" color="red" leftSection={<Trash2 size={12} aria-hidden />} onClick={() => setRemoving(i)}>
                          Delete
                        </Button>
                      )}
                    </Table.Td>
                  )}
                </Table.Tr>
              ))}
            </Table.Tbody>
          </Table>
        </ScrollTable>
      )}
      {downloading && <DownloadDialog servers={servers} onClose={() => setDownloading(false)} onTask={open} />}
      <ConfirmDialog
        opened={removing !== null}
        title={`Delete ${removing?.filename ?? ""}`}
        confirmLabel="Delete"
        busy={act.isPending}
        error={act.error}
        onClose={() => setRemoving(null)}
        onConfirm={() => removing && act.mutate({ action: "delete", form: { id: String(removing.id) } }, { onSuccess: () => setRemoving(null) })}
      >
        Delete the image {removing?.filename} from {removing?.node}? VMs that have it attached lose it at their next start.
      </ConfirmDialog>
    </Stack>
  );
}

function DownloadDialog({ servers, onClose, onTask }: { servers: string[]; onClose: () => void; onTask: (id: number) => void }) {
  const act = useISOAction<{ task?: { id: number } }>();
  const [form, setForm] = useState({ node: servers[0] ?? "", url: "", filename: "" });
  const [touched, setTouched] = useState(false);
  const errors = isoDownloadErrors(form);
  return (
    <FormDialog
      title="Download an image"
      submitLabel="Download"
      busy={act.isPending}
      error={act.error}
      onClose={onClose}
      onSubmit={() => {
        setTouched(true);
        if (Object.keys(errors).length > 0) return;
        act.mutate(
          { action: "download", form: { node: form.node, url: form.url.trim(), filename: form.filename.trim() } },
          {
            onSuccess: (r) => {
              onClose();
              if (r.task) onTask(r.task.id);
            },
          },
        );
      }}
    >
      <Select label="Node" data={servers} value={form.node || null} onChange={(v) => setForm({ ...form, node: v ?? "" })} error={touched && errors.node} allowDeselect={false} />
      <TextInput label="Address" placeholder="https://…/image.iso" value={form.url} onChange={(e) => setForm({ ...form, url: e.currentTarget.value })} error={touched && errors.url} data-autofocus />
      <TextInput label="File name" description="Optional; taken from the address when empty" value={form.filename} onChange={(e) => setForm({ ...form, filename: e.currentTarget.value })} error={touched && errors.filename} />
    </FormDialog>
  );
}
