import { Button, Card, Group, SimpleGrid, Skeleton, Stack, Table, Text, TextInput } from "@mantine/core";
import { useState, type FormEvent } from "react";
import { useParams } from "react-router";
import type { IPv6PoolDetail } from "../api/types";
import { FormError } from "../components/confirm";
import { SubPage } from "../components/page";
import { EmptyState, ErrorState } from "../components/states";
import { changedFields } from "../forms/ippools";
import { useIPv6Pool, useUpdateIPv6Pool } from "../query/ippools";

export default function IPv6PoolView() {
  const id = Number(useParams().id);
  const q = useIPv6Pool(id);
  const title = q.data ? `IPv6 pool ${q.data.pool.name || `${q.data.pool.base}/${q.data.pool.cidr}`}` : "IPv6 pool";
  return (
    <SubPage back="/ip-pools?family=ipv6" backLabel="IP pools" title={title}>
      {q.isPending ? (
        <Skeleton height={260} role="status" aria-label="Loading" />
      ) : q.isError ? (
        <ErrorState error={q.error} what="the pool" onRetry={() => void q.refetch()} />
      ) : (
        <Stack gap="lg">
          <PoolForm key={JSON.stringify(q.data.pool)} d={q.data} />
          <Assignments d={q.data} />
        </Stack>
      )}
    </SubPage>
  );
}

function PoolForm({ d }: { d: IPv6PoolDetail }) {
  const before = { name: d.pool.name, servers: d.pool.servers };
  const [f, setF] = useState(before);
  const update = useUpdateIPv6Pool();
  const changes = changedFields(before, f);
  const submit = (e: FormEvent) => {
    e.preventDefault();
    update.mutate({ id: d.pool.id, u: changes });
  };
  return (
    <Card withBorder>
      <form onSubmit={submit} noValidate>
        <Stack gap="sm">
          <Group gap="xl">
            <Text size="sm">
              Prefix <b>{d.pool.base}/{d.pool.cidr}</b>
            </Text>
            <Text size="sm">
              Block per VM <b>/{d.pool.assignments}</b>
            </Text>
            {d.pool.dns && <Text size="sm">DNS {d.pool.dns}</Text>}
          </Group>
          <SimpleGrid cols={{ base: 1, sm: 2 }}>
            <TextInput label="Name" value={f.name} onChange={(e) => setF({ ...f, name: e.currentTarget.value })} />
            <TextInput label="Nodes" description="Comma-separated host names." value={f.servers} onChange={(e) => setF({ ...f, servers: e.currentTarget.value })} />
          </SimpleGrid>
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

function Assignments({ d }: { d: IPv6PoolDetail }) {
  if (d.assignments.length === 0) return <EmptyState title="No blocks assigned" hint="Blocks are handed out when VMs on this pool are created." />;
  return (
    <Table striped verticalSpacing={4} fz="sm" aria-label="Assigned blocks">
      <Table.Thead>
        <Table.Tr>
          <Table.Th>Block</Table.Th>
          <Table.Th>VM</Table.Th>
          <Table.Th>Multiplier</Table.Th>
        </Table.Tr>
      </Table.Thead>
      <Table.Tbody>
        {d.assignments.map((a) => (
          <Table.Tr key={a.id}>
            <Table.Td ff="monospace">
              {a.ip}/{a.cidr}
            </Table.Td>
            <Table.Td>{a.vm || "—"}</Table.Td>
            <Table.Td>{a.multiplier}</Table.Td>
          </Table.Tr>
        ))}
      </Table.Tbody>
    </Table>
  );
}
