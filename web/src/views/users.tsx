import {
  Alert,
  Badge,
  Box,
  Button,
  Checkbox,
  Group,
  Modal,
  Pagination,
  Select,
  Stack,
  Table,
  Text,
  TextInput,
  Title,
  VisuallyHidden,
} from "@mantine/core";
import { Plus, Search } from "lucide-react";
import { useEffect, useState } from "react";
import { useNavigate } from "react-router";
import type { UserBatchResult, UserListQuery } from "../api/types";
import { useLatestSearchParams } from "../app/search-params";
import { ConfirmDialog } from "../components/confirm";
import { FormDialog } from "../components/form-dialog";
import { EmptyState, ErrorState, TableSkeleton } from "../components/states";
import { ACCOUNT_LEVEL_OPTIONS, accountNameError, emailError } from "../forms/accounts";
import { useCreateUser, useUserBatch, useUserPage } from "../query/accounts";
import { useAccount } from "../query/session";
import { formatTime } from "../tasks/model";

const PAGE_SIZES = ["25", "50", "100", "200"];

// The list's state lives in the address, so a filtered page can be shared
// and survives a reload. Only values the route accepts are taken.
export function userListQuery(params: URLSearchParams): UserListQuery & { page: number } {
  const limit = PAGE_SIZES.includes(params.get("limit") ?? "") ? Number(params.get("limit")) : 50;
  const p = Number(params.get("page"));
  const page = Number.isSafeInteger(p) && p >= 1 ? p : 1;
  const lv = params.get("level");
  const st = params.get("status");
  return {
    limit,
    offset: (page - 1) * limit,
    page,
    level: lv === "admin" || lv === "reseller" ? lv : "",
    status: st === "active" || st === "suspended" ? st : "",
    q: params.get("q") ?? "",
  };
}

// A batch takes at most 50 names.
export const BATCH_MAX = 50;

export default function UsersView() {
  const { role, user: me } = useAccount();
  const admin = role === "admin";
  const [params, setParams] = useLatestSearchParams();
  const query = userListQuery(params);
  const { page, ...routeQuery } = query;
  const q = useUserPage(routeQuery);
  const navigate = useNavigate();
  const [search, setSearch] = useState(query.q ?? "");
  const [selected, setSelected] = useState<string[]>([]);
  const [creating, setCreating] = useState(false);
  const [batch, setBatch] = useState<"suspend" | "unsuspend" | null>(null);
  const [batchVMs, setBatchVMs] = useState(false);
  const [batchResults, setBatchResults] = useState<UserBatchResult[] | null>(null);
  const runBatch = useUserBatch();

  const update = (changes: Record<string, string>) =>
    setParams((cur) => {
      const n = new URLSearchParams(cur);
      for (const [k, v] of Object.entries(changes)) {
        if (v === "") n.delete(k);
        else n.set(k, v);
      }
      return n;
    });

  // Typing filters after a short pause, from the first page.
  useEffect(() => {
    const t = setTimeout(() => {
      if (search !== (query.q ?? "")) update({ q: search, page: "1" });
    }, 300);
    return () => clearTimeout(t);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [search]);

  const rows = q.data?.rows ?? [];
  const total = q.data?.total ?? 0;
  const pages = Math.max(1, Math.ceil(total / query.limit));
  const filtered = query.level !== "" || query.status !== "" || (query.q ?? "").trim() !== "";
  const toggle = (name: string) =>
    setSelected((s) => (s.includes(name) ? s.filter((n) => n !== name) : s.length >= BATCH_MAX ? s : [...s, name]));

  return (
    <Stack gap="md">
      <Group justify="space-between" align="flex-end" wrap="wrap">
        <Box>
          <Title order={1} size="h3">
            Users
          </Title>
          <Text size="sm" c="dimmed">
            {admin ? "Accounts of the panel: resellers and administrators." : "Your own account, while it owns a VM."}
          </Text>
        </Box>
        {admin && (
          <Button leftSection={<Plus size={16} aria-hidden />} onClick={() => setCreating(true)}>
            New user
          </Button>
        )}
      </Group>

      <Group gap="xs" wrap="wrap" align="flex-end">
        <TextInput
          label="Search"
          placeholder="Name or e-mail"
          leftSection={<Search size={14} aria-hidden />}
          value={search}
          onChange={(e) => setSearch(e.currentTarget.value)}
          w={240}
        />
        <Select
          label="Level"
          data={[
            { value: "", label: "All levels" },
            { value: "admin", label: "Administrators" },
            { value: "reseller", label: "Resellers" },
          ]}
          value={query.level ?? ""}
          onChange={(v) => update({ level: v ?? "", page: "1" })}
          allowDeselect={false}
          w={170}
        />
        <Select
          label="Status"
          data={[
            { value: "", label: "Any status" },
            { value: "active", label: "Active" },
            { value: "suspended", label: "Suspended" },
          ]}
          value={query.status ?? ""}
          onChange={(v) => update({ status: v ?? "", page: "1" })}
          allowDeselect={false}
          w={150}
        />
        {admin && selected.length > 0 && (
          <Group gap="xs">
            <Text size="sm">{selected.length} selected</Text>
            <Button variant="default" color="orange" onClick={() => setBatch("suspend")}>
              Suspend
            </Button>
            <Button variant="default" onClick={() => setBatch("unsuspend")}>
              Unsuspend
            </Button>
            <Button variant="subtle" onClick={() => setSelected([])}>
              Clear
            </Button>
          </Group>
        )}
      </Group>

      {q.isPending ? (
        <TableSkeleton />
      ) : q.isError ? (
        <ErrorState error={q.error} what="the users" onRetry={() => void q.refetch()} />
      ) : rows.length === 0 && page === 1 ? (
        filtered ? (
          <EmptyState title="No account matches" hint="Change the search or the filters." />
        ) : (
          <EmptyState
            title="No accounts to show"
            hint={admin ? "Create a reseller with “New user”." : "Your account appears here once it owns a VM."}
          />
        )
      ) : (
        <>
          <Table.ScrollContainer minWidth={760}>
            <Table striped highlightOnHover verticalSpacing={6} fz="sm" aria-label="Users">
              <Table.Thead>
                <Table.Tr>
                  {admin && (
                    <Table.Th w={36}>
                      <VisuallyHidden>Select</VisuallyHidden>
                    </Table.Th>
                  )}
                  <Table.Th>Name</Table.Th>
                  <Table.Th>E-mail</Table.Th>
                  <Table.Th>Level</Table.Th>
                  <Table.Th>Status</Table.Th>
                  <Table.Th>VMs</Table.Th>
                  <Table.Th>VM limit</Table.Th>
                  <Table.Th>Memory</Table.Th>
                  <Table.Th>Registered</Table.Th>
                </Table.Tr>
              </Table.Thead>
              <Table.Tbody>
                {rows.map((u) => (
                  <Table.Tr
                    key={u.id}
                    tabIndex={0}
                    style={{ cursor: "pointer" }}
                    onClick={() => navigate(`/users/${encodeURIComponent(u.username)}`)}
                    onKeyDown={(e) => {
                      if (e.key === "Enter" && e.target === e.currentTarget) navigate(`/users/${encodeURIComponent(u.username)}`);
                    }}
                    data-testid={`user-row-${u.username}`}
                  >
                    {admin && (
                      <Table.Td onClick={(e) => e.stopPropagation()}>
                        <Checkbox
                          aria-label={`Select ${u.username}`}
                          checked={selected.includes(u.username)}
                          onChange={() => toggle(u.username)}
                          disabled={!selected.includes(u.username) && selected.length >= BATCH_MAX}
                        />
                      </Table.Td>
                    )}
                    <Table.Td fw={500}>{u.username}</Table.Td>
                    <Table.Td>{u.email || "—"}</Table.Td>
                    <Table.Td>{u.level}</Table.Td>
                    <Table.Td>
                      <Badge variant="light" color={u.login_status === "suspended" ? "orange" : "teal"}>
                        {u.login_status}
                      </Badge>
                    </Table.Td>
                    <Table.Td>{u.vm_count}</Table.Td>
                    <Table.Td>{u.plan_vm_limit || "—"}</Table.Td>
                    <Table.Td>{u.plan_memory || "—"}</Table.Td>
                    <Table.Td style={{ whiteSpace: "nowrap" }}>{formatTime(Number(u.registered))}</Table.Td>
                  </Table.Tr>
                ))}
              </Table.Tbody>
            </Table>
          </Table.ScrollContainer>
          <Group justify="space-between" wrap="wrap">
            <Group gap="xs">
              <Select
                aria-label="Users per page"
                data={PAGE_SIZES}
                value={String(query.limit)}
                onChange={(v) => v && update({ limit: v, page: "1" })}
                w={90}
                size="xs"
                allowDeselect={false}
              />
              <Text size="sm" c="dimmed">
                {total} account{total === 1 ? "" : "s"}
              </Text>
            </Group>
            <Pagination
              total={pages}
              value={Math.min(page, pages)}
              onChange={(p) => update({ page: String(p) })}
              size="sm"
              getControlProps={(c) => ({ "aria-label": `${c} page` })}
            />
          </Group>
        </>
      )}

      {admin && <CreateUserDialog opened={creating} onClose={() => setCreating(false)} onCreated={(n) => navigate(`/users/${encodeURIComponent(n)}`)} />}

      <ConfirmDialog
        opened={batch !== null}
        title={batch === "suspend" ? "Suspend accounts" : "Unsuspend accounts"}
        confirmLabel={batch === "suspend" ? "Suspend" : "Unsuspend"}
        danger={batch === "suspend"}
        busy={runBatch.isPending}
        error={runBatch.error}
        onClose={() => {
          setBatch(null);
          runBatch.reset();
        }}
        onConfirm={() =>
          batch &&
          runBatch.mutate(
            { names: selected, action: batch, vms: batchVMs },
            {
              onSuccess: (r) => {
                setBatchResults(r);
                setBatch(null);
                setSelected([]);
              },
            },
          )
        }
      >
        <Stack gap="xs">
          <Text size="sm">
            {batch === "suspend" ? "Suspend" : "Unsuspend"} {selected.join(", ")}?
          </Text>
          <Checkbox
            label={batch === "suspend" ? "Also suspend their VMs" : "Also unsuspend the VMs suspended with them"}
            checked={batchVMs}
            onChange={(e) => setBatchVMs(e.currentTarget.checked)}
          />
          {batch === "suspend" && selected.includes(me.username) && (
            <Text size="sm" c="orange">
              Your own account is selected; it will not be suspended.
            </Text>
          )}
        </Stack>
      </ConfirmDialog>

      <Modal opened={batchResults !== null} onClose={() => setBatchResults(null)} title="Batch result" centered closeButtonProps={{ "aria-label": "Close" }}>
        <Stack gap={4}>
          {(batchResults ?? []).map((r) => (
            <Text key={r.username} size="sm" c={r.status === "ok" ? undefined : "red"}>
              {r.username}: {r.status === "ok" ? "done" : r.message}
            </Text>
          ))}
        </Stack>
      </Modal>
    </Stack>
  );
}

function CreateUserDialog({ opened, onClose, onCreated }: { opened: boolean; onClose: () => void; onCreated: (name: string) => void }) {
  const [name, setName] = useState("");
  const [email, setEmail] = useState("");
  const [level, setLevel] = useState<"reseller" | "admin">("reseller");
  const [touched, setTouched] = useState(false);
  const create = useCreateUser();
  const nameErr = accountNameError(name);
  const mailErr = emailError(email);
  const close = () => {
    setName("");
    setEmail("");
    setLevel("reseller");
    setTouched(false);
    create.reset();
    onClose();
  };
  const submit = () => {
    setTouched(true);
    if (nameErr || mailErr) return;
    create.mutate(
      { username: name.trim(), email: email.trim(), level },
      {
        onSuccess: (r) => {
          close();
          onCreated(r.username);
        },
      },
    );
  };
  return (
    <FormDialog opened={opened} title="New user" submitLabel="Create" busy={create.isPending} error={create.error} onSubmit={submit} onClose={close}>
      <TextInput
        label="Username"
        required
        data-autofocus
        value={name}
        onChange={(e) => setName(e.currentTarget.value)}
        error={touched && nameErr}
        description="Letters, digits and “_”, starting with a letter; at most 20 characters."
      />
      <TextInput label="E-mail" type="email" value={email} onChange={(e) => setEmail(e.currentTarget.value)} error={touched && mailErr} />
      <Select
        label="Level"
        data={ACCOUNT_LEVEL_OPTIONS}
        value={level}
        onChange={(v) => setLevel(v === "admin" ? "admin" : "reseller")}
        allowDeselect={false}
      />
      <Alert variant="light" color="blue">
        The account cannot sign in until a login password is set on its page.
      </Alert>
    </FormDialog>
  );
}
