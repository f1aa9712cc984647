import { ActionIcon, Alert, Badge, Button, Card, Group, SimpleGrid, Skeleton, Stack, Table, Text, Textarea, TextInput } from "@mantine/core";
import { Trash2 } from "lucide-react";
import { useState, type FormEvent } from "react";
import { useParams } from "react-router";
import type { IPv4PoolDetail, IPv4PoolIP } from "../api/types";
import { ConfirmDialog, FormError } from "../components/confirm";
import { SubPage } from "../components/page";
import { EmptyState, ErrorState } from "../components/states";
import { changedFields, splitAddresses } from "../forms/ippools";
import { useAddIPv4Addresses, useDeleteIPv4Address, useIPv4Pool, useUpdateIPv4Pool } from "../query/ippools";
import { formatTime } from "../tasks/model";

export default function IPv4PoolView() {
  const id = Number(useParams().id);
  const q = useIPv4Pool(id);
  return (
    <SubPage back="/ip-pools" backLabel="IP pools" title={q.data ? `IPv4 pool ${q.data.pool.name}` : "IPv4 pool"}>
      {q.isPending ? (
        <Skeleton height={260} role="status" aria-label="Loading" />
      ) : q.isError ? (
        <ErrorState error={q.error} what="the pool" onRetry={() => void q.refetch()} />
      ) : (
        <Stack gap="lg">
          <PoolForm key={JSON.stringify(q.data.pool)} d={q.data} />
          <AddAddresses id={id} />
          <Addresses id={id} ips={q.data.ips} />
        </Stack>
      )}
    </SubPage>
  );
}

function PoolForm({ d }: { d: IPv4PoolDetail }) {
  const before = { name: d.pool.name, gateway: d.pool.gateway_ip ?? "", netmask: d.pool.netmask ?? "", servers: d.pool.servers ?? "" };
  const [f, setF] = useState(before);
  const update = useUpdateIPv4Pool();
  const changes = changedFields(before, f);
  const set = (k: keyof typeof f) => (e: React.ChangeEvent<HTMLInputElement>) => {
    const v = e.currentTarget.value;
    setF((cur) => ({ ...cur, [k]: v }));
  };
  const submit = (e: FormEvent) => {
    e.preventDefault();
    update.mutate({ id: d.pool.id, u: changes });
  };
  return (
    <Card withBorder>
      <form onSubmit={submit} noValidate>
        <Stack gap="sm">
          <SimpleGrid cols={{ base: 1, sm: 2 }}>
            <TextInput label="Name" value={f.name} onChange={set("name")} />
            <TextInput label="Gateway" value={f.gateway} onChange={set("gateway")} />
            <TextInput label="Netmask" value={f.netmask} onChange={set("netmask")} placeholder="255.255.255.0" />
            <TextInput label="Nodes" description="Comma-separated host names." value={f.servers} onChange={set("servers")} />
          </SimpleGrid>
          {d.pool.dns_resolvers && (
            <Text size="sm" c="dimmed">
              DNS resolvers: {d.pool.dns_resolvers}
            </Text>
          )}
          <FormError error={update.error} />
          <Group>
            <Button type="submit" loading={update.isPending} disabled={Object.keys(changes).length === 0}>
              Save
            </Button>
          </Group>
        </Stack>
      </form>
    </Card>
  );
}

function AddAddresses({ id }: { id: number }) {
  const [text, setText] = useState("");
  const [result, setResult] = useState<{ added: number; tried: number } | null>(null);
  const add = useAddIPv4Addresses();
  const { usable, skipped } = splitAddresses(text);
  const submit = (e: FormEvent) => {
    e.preventDefault();
    setResult(null);
    if (text.trim() === "") return;
    add.mutate(
      { id, ips: text },
      {
        onSuccess: (n) => {
          setResult({ added: n, tried: usable.length });
          setText("");
        },
      },
    );
  };
  return (
    <form onSubmit={submit} noValidate>
      <Stack gap="xs">
        <Textarea
          label="Add addresses"
          description="One per line or separated by commas."
          autosize
          minRows={3}
          maxRows={10}
          value={text}
          onChange={(e) => setText(e.currentTarget.value)}
          styles={{ input: { fontFamily: "var(--mantine-font-family-monospace)" } }}
        />
        {skipped.length > 0 && (
          <Text size="sm" c="orange">
            Not usable, will be skipped: {skipped.slice(0, 5).join(", ")}
            {skipped.length > 5 ? ` and ${skipped.length - 5} more` : ""}
          </Text>
        )}
        <FormError error={add.error} />
        {result && (
          <Alert color="teal" variant="light" role="status">
            {result.added} address{result.added === 1 ? "" : "es"} added
            {result.added < result.tried ? `; ${result.tried - result.added} already in a pool` : ""}.
          </Alert>
        )}
        <Group>
          <Button type="submit" loading={add.isPending} disabled={text.trim() === "" || usable.length === 0}>
            Add {usable.length > 0 ? usable.length : ""}
          </Button>
        </Group>
      </Stack>
    </form>
  );
}

function routeColor(s: string): string {
  if (s === "ok") return "teal";
  if (s === "exempt" || s === "unknown") return "gray";
  if (s === "testing") return "blue";
  return "red";
}

function Addresses({ id, ips }: { id: number; ips: IPv4PoolIP[] }) {
  const [deleting, setDeleting] = useState<IPv4PoolIP | null>(null);
  const del = useDeleteIPv4Address();
  const close = () => {
    setDeleting(null);
    del.reset();
  };
  if (ips.length === 0) return <EmptyState title="No addresses yet" hint="Add the pool's public addresses above." />;
  return (
    <>
      <Table.ScrollContainer minWidth={720}>
        <Table striped verticalSpacing={4} fz="sm" aria-label="Addresses">
          <Table.Thead>
            <Table.Tr>
              <Table.Th>Address</Table.Th>
              <Table.Th>VM</Table.Th>
              <Table.Th>Excluded</Table.Th>
              <Table.Th>Route</Table.Th>
              <Table.Th>Checked</Table.Th>
              <Table.Th w={50} />
            </Table.Tr>
          </Table.Thead>
          <Table.Tbody>
            {ips.map((a) => (
              <Table.Tr key={a.id}>
                <Table.Td ff="monospace">{a.ip_address}</Table.Td>
                <Table.Td>{a.vm || "—"}</Table.Td>
                <Table.Td>{a.exclude_reason || "—"}</Table.Td>
                <Table.Td>
                  <Badge variant="light" color={routeColor(a.route_status)} title={a.route_error || undefined}>
                    {a.route_status}
                  </Badge>
                </Table.Td>
                <Table.Td style={{ whiteSpace: "nowrap" }}>{formatTime(a.route_checked_at)}</Table.Td>
                <Table.Td>
                  <ActionIcon
                    variant="subtle"
                    color="red"
                    aria-label={`Remove ${a.ip_address}`}
                    disabled={a.vm !== ""}
                    title={a.vm ? `In use by ${a.vm}` : undefined}
                    onClick={() => setDeleting(a)}
                  >
                    <Trash2 size={16} aria-hidden />
                  </ActionIcon>
                </Table.Td>
              </Table.Tr>
            ))}
          </Table.Tbody>
        </Table>
      </Table.ScrollContainer>
      <ConfirmDialog
        opened={deleting !== null}
        title={`Remove ${deleting?.ip_address ?? ""}`}
        confirmLabel="Remove"
        busy={del.isPending}
        error={del.error}
        onClose={close}
        onConfirm={() => deleting && del.mutate({ id, ip: deleting.ip_address }, { onSuccess: close })}
      >
        Remove the address {deleting?.ip_address} from the pool?
      </ConfirmDialog>
    </>
  );
}
