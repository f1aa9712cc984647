import { ActionIcon, Avatar, Badge, Box, Button, Group, Stack, Table, Text, TextInput, Title, Tooltip } from "@mantine/core";
import { Pencil, Plus, RotateCcw, Play, Trash2 } from "lucide-react";
import { useState } from "react";
import type { Template } from "../api/types";
import { ConfirmDialog, FormError } from "../components/confirm";
import { FormDialog } from "../components/form-dialog";
import { EmptyState, ErrorState, TableSkeleton } from "../components/states";
import { useCreateTemplateGroup, useDeleteTemplateGroup, useRenameTemplateGroup, useResetFailedTemplates, useRunTemplateQueue, useTemplateGroups, useTemplates } from "../query/fleet";
import { ScrollTable } from "../components/scroll-table";

export default function TemplatesView() {
  const q = useTemplates();
  const run = useRunTemplateQueue();
  const reset = useResetFailedTemplates();
  const [note, setNote] = useState<string | null>(null);

  return (
    <Stack gap="lg">
      <Group justify="space-between" align="flex-end" wrap="wrap">
        <Box>
          <Title order={1} size="h3">
            Templates
          </Title>
          <Text size="sm" c="dimmed">
            The disk images new VMs start from, and how far each is copied to the nodes.
          </Text>
        </Box>
        <Group gap="xs">
          <Button variant="default" leftSection={<RotateCcw size={14} aria-hidden />} loading={reset.isPending} onClick={() => reset.mutate(undefined, { onSuccess: (r) => setNote(r.Message) })}>
            Retry failed copies
          </Button>
          <Button leftSection={<Play size={14} aria-hidden />} loading={run.isPending} onClick={() => run.mutate(undefined, { onSuccess: (r) => setNote(r.Message) })}>
            Copy to nodes
          </Button>
        </Group>
      </Group>
      <FormError error={run.error ?? reset.error} />
      {note && (
        <Text size="sm" role="status" data-testid="templates-note">
          {note}
        </Text>
      )}
      {q.isPending ? (
        <TableSkeleton />
      ) : q.isError ? (
        <ErrorState error={q.error} what="the templates" onRetry={() => void q.refetch()} />
      ) : q.data.length === 0 ? (
        <EmptyState title="No templates" hint="Templates are added by the panel's template catalogue; once there, copy them to the nodes here." />
      ) : (
        <ScrollTable label="Templates" minWidth={680}>
          <Table striped verticalSpacing={6} fz="sm" aria-label="Templates">
            <Table.Thead>
              <Table.Tr>
                <Table.Th>Template</Table.Th>
                <Table.Th>Arch</Table.Th>
                <Table.Th>On nodes</Table.Th>
                <Table.Th>Copies</Table.Th>
              </Table.Tr>
            </Table.Thead>
            <Table.Tbody>
              {q.data.map((t) => (
                <TemplateRow key={`${t.name}/${t.arch}`} t={t} />
              ))}
            </Table.Tbody>
          </Table>
        </ScrollTable>
      )}
      <TemplateGroups />
    </Stack>
  );
}

function TemplateRow({ t }: { t: Template }) {
  const s = t.status;
  return (
    <Table.Tr>
      <Table.Td>
        <Group gap="xs" wrap="nowrap">
          <Avatar size="sm" radius="sm" src={t.icon ? `data:${t.icon_type};base64,${t.icon}` : null} alt="">
            {t.name.slice(0, 1).toUpperCase()}
          </Avatar>
          <Text size="sm" fw={500}>
            {t.name}
          </Text>
        </Group>
      </Table.Td>
      <Table.Td>{t.arch}</Table.Td>
      <Table.Td>{t.server_count}</Table.Td>
      <Table.Td>
        <Group gap={4}>
          {(
            [
              ["complete", s.complete, "green"],
              ["copying", s.downloading, "blue"],
              ["queued", s.queued, "gray"],
              ["failed", s.failed, "red"],
            ] as const
          )
            .filter(([, nodes]) => nodes.length > 0)
            .map(([label, nodes, color]) => (
              <Tooltip key={label} label={nodes.join(", ")}>
                <Badge variant="light" color={color} tabIndex={0}>
                  {nodes.length} {label}
                </Badge>
              </Tooltip>
            ))}
        </Group>
      </Table.Td>
    </Table.Tr>
  );
}

function TemplateGroups() {
  const q = useTemplateGroups();
  const [editing, setEditing] = useState<{ current: string | null } | null>(null);
  const [deleting, setDeleting] = useState<string | null>(null);
  const del = useDeleteTemplateGroup();
  const closeDelete = () => {
    setDeleting(null);
    del.reset();
  };
  return (
    <Stack gap="xs">
      <Group justify="space-between">
        <Title order={2} size="h4">
          Template groups
        </Title>
        <Button size="xs" variant="default" leftSection={<Plus size={14} aria-hidden />} onClick={() => setEditing({ current: null })}>
          New group
        </Button>
      </Group>
      {q.isPending ? (
        <TableSkeleton rows={2} />
      ) : q.isError ? (
        <ErrorState error={q.error} what="the template groups" onRetry={() => void q.refetch()} />
      ) : q.data.length === 0 ? (
        <Text size="sm" c="dimmed">
          No groups. A group chooses which templates a node offers.
        </Text>
      ) : (
        <Table verticalSpacing={4} fz="sm" aria-label="Template groups">
          <Table.Tbody>
            {q.data.map((g) => (
              <Table.Tr key={g.name}>
                <Table.Td fw={500}>{g.name}</Table.Td>
                <Table.Td c="dimmed">{g.templates || "—"}</Table.Td>
                <Table.Td w={90}>
                  <Group gap={4} wrap="nowrap">
                    <ActionIcon variant="subtle" aria-label={`Rename ${g.name}`} onClick={() => setEditing({ current: g.name })}>
                      <Pencil size={16} aria-hidden />
                    </ActionIcon>
                    <ActionIcon variant="subtle" color="red" aria-label={`Delete ${g.name}`} onClick={() => setDeleting(g.name)}>
                      <Trash2 size={16} aria-hidden />
                    </ActionIcon>
                  </Group>
                </Table.Td>
              </Table.Tr>
            ))}
          </Table.Tbody>
        </Table>
      )}
      {editing && <GroupDialog current={editing.current} onClose={() => setEditing(null)} />}
      <ConfirmDialog
        opened={deleting !== null}
        title={`Delete ${deleting ?? ""}`}
        confirmLabel="Delete"
        busy={del.isPending}
        error={del.error}
        onClose={closeDelete}
        onConfirm={() => deleting && del.mutate(deleting, { onSuccess: closeDelete })}
      >
        Delete the template group {deleting}? Nodes that use it offer no group's templates until another is chosen.
      </ConfirmDialog>
    </Stack>
  );
}

function GroupDialog({ current, onClose }: { current: string | null; onClose: () => void }) {
  const [name, setName] = useState(current ?? "");
  const [touched, setTouched] = useState(false);
  const create = useCreateTemplateGroup();
  const rename = useRenameTemplateGroup();
  const m = current === null ? create : rename;
  const err = name.trim() === "" ? "Enter a name" : null;
  const submit = () => {
    setTouched(true);
    if (err) return;
    if (current === null) create.mutate(name.trim(), { onSuccess: onClose });
    else rename.mutate({ current, name: name.trim() }, { onSuccess: onClose });
  };
  return (
    <FormDialog
      title={current === null ? "New template group" : `Rename ${current}`}
      submitLabel={current === null ? "Create" : "Rename"}
      busy={m.isPending}
      error={m.error}
      onSubmit={submit}
      onClose={onClose}
    >
      <TextInput label="Name" required data-autofocus value={name} onChange={(e) => setName(e.currentTarget.value)} error={touched && err} />
    </FormDialog>
  );
}
