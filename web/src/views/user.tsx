import {
  Anchor,
  Badge,
  Box,
  Button,
  Card,
  Checkbox,
  Group,
  PasswordInput,
  Select,
  SimpleGrid,
  Skeleton,
  Stack,
  Switch,
  Tabs,
  Text,
  TextInput,
  Title,
} from "@mantine/core";
import { ArrowLeft } from "lucide-react";
import { useState, type FormEvent } from "react";
import { Link, useNavigate, useParams } from "react-router";
import { PLAN_LIMIT_KEYS, type DetailUser, type UserSettingKey } from "../api/types";
import { ConfirmDialog, FormError } from "../components/confirm";
import { ErrorState } from "../components/states";
import { ACCOUNT_LEVEL_OPTIONS, PLAN_LIMIT_LABELS, userSettingError } from "../forms/accounts";
import { useDeleteUser, useSaveUserSetting, useSetLoginPassword, useSuspendUser, useUser } from "../query/accounts";
import { useAccount } from "../query/session";
import { formatTime } from "../tasks/model";

export default function UserView() {
  const { name = "" } = useParams();
  const { role, user: me } = useAccount();
  const admin = role === "admin";
  const q = useUser(name);
  const navigate = useNavigate();

  return (
    <Stack gap="md">
      <Anchor component={Link} to="/users" size="sm">
        <Group gap={4}>
          <ArrowLeft size={14} aria-hidden /> Users
        </Group>
      </Anchor>
      {q.isPending ? (
        <Stack gap="sm" role="status" aria-busy="true" aria-label="Loading">
          <Skeleton height={32} width={240} />
          <Skeleton height={140} />
        </Stack>
      ) : q.isError ? (
        <ErrorState error={q.error} what={`the account ${name}`} onRetry={() => void q.refetch()} />
      ) : (
        <Detail user={q.data.user} vmCount={q.data.vm_count} admin={admin} self={me.username === q.data.user.username} onDeleted={() => navigate("/users")} />
      )}
    </Stack>
  );
}

function Detail({ user, vmCount, admin, self, onDeleted }: { user: DetailUser; vmCount: number; admin: boolean; self: boolean; onDeleted: () => void }) {
  const suspended = user.login_status === "suspended";
  return (
    <Stack gap="md">
      <Group justify="space-between" align="flex-end" wrap="wrap">
        <Box>
          <Title order={1} size="h3">
            {user.username}
          </Title>
          <Group gap="xs" mt={4}>
            <Badge variant="light">{user.level}</Badge>
            <Badge variant="light" color={suspended ? "orange" : "teal"}>
              {user.login_status}
            </Badge>
            {suspended && user.suspended_reason && (
              <Text size="sm" c="dimmed">
                {user.suspended_reason}
              </Text>
            )}
          </Group>
        </Box>
        {admin && <Actions user={user} self={self} vmCount={vmCount} onDeleted={onDeleted} />}
      </Group>
      <Tabs defaultValue="overview" keepMounted={false}>
        <Tabs.List>
          <Tabs.Tab value="overview">Overview</Tabs.Tab>
          <Tabs.Tab value="limits">Limits</Tabs.Tab>
          {admin && <Tabs.Tab value="account">Account</Tabs.Tab>}
          {admin && <Tabs.Tab value="password">Login password</Tabs.Tab>}
        </Tabs.List>
        <Tabs.Panel value="overview" pt="md">
          <Overview user={user} vmCount={vmCount} />
        </Tabs.Panel>
        <Tabs.Panel value="limits" pt="md">
          <Limits user={user} admin={admin} />
        </Tabs.Panel>
        {admin && (
          <Tabs.Panel value="account" pt="md">
            <AccountSettings user={user} />
          </Tabs.Panel>
        )}
        {admin && (
          <Tabs.Panel value="password" pt="md">
            <LoginPassword name={user.username} />
          </Tabs.Panel>
        )}
      </Tabs>
    </Stack>
  );
}

function Fact({ label, value }: { label: string; value: string | number }) {
  return (
    <Box>
      <Text size="xs" c="dimmed">
        {label}
      </Text>
      <Text size="sm" fw={500}>
        {value === "" ? "—" : value}
      </Text>
    </Box>
  );
}

function Overview({ user, vmCount }: { user: DetailUser; vmCount: number }) {
  return (
    <Stack gap="md">
      <Card withBorder>
        <SimpleGrid cols={{ base: 2, sm: 4 }}>
          <Fact label="E-mail" value={user.email} />
          <Fact label="Registered" value={formatTime(user.registered)} />
          <Fact label="Last sign-in" value={user.last_login_date} />
          <Fact label="From address" value={user.last_login_ipaddress} />
        </SimpleGrid>
      </Card>
      <Card withBorder>
        <Text fw={500} mb="sm">
          Usage
        </Text>
        <SimpleGrid cols={{ base: 2, sm: 5 }}>
          <Fact label="VMs" value={`${vmCount} of ${user.plan_vm_limit || "—"}`} />
          <Fact label="Memory (MiB)" value={`${user.usage.ram} of ${user.plan_memory || "—"}`} />
          <Fact label="Disk (GiB)" value={`${user.usage.disk} of ${user.plan_disk_quota || "—"}`} />
          <Fact label="IPv4 addresses" value={`${user.usage.ipv4} of ${user.plan_ip_limit || "—"}`} />
          <Fact label="Server pools" value={user.usage.physical_nodes} />
        </SimpleGrid>
      </Card>
    </Stack>
  );
}

// Each limit is one setting of the account; only the changed ones are sent.
function Limits({ user, admin }: { user: DetailUser; admin: boolean }) {
  const initial = Object.fromEntries(PLAN_LIMIT_KEYS.map((k) => [k, user[k]]));
  const [values, setValues] = useState<Record<string, string>>(initial);
  const [touched, setTouched] = useState(false);
  const [saved, setSaved] = useState(false);
  const save = useSaveUserSetting();
  const [busy, setBusy] = useState(false);
  const errors = Object.fromEntries(PLAN_LIMIT_KEYS.map((k) => [k, userSettingError(k, values[k] ?? "")]));
  const changed = PLAN_LIMIT_KEYS.filter((k) => (values[k] ?? "").trim() !== (initial[k] ?? "").trim());
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    setTouched(true);
    setSaved(false);
    if (changed.some((k) => errors[k])) return;
    setBusy(true);
    try {
      for (const k of changed) await save.mutateAsync({ name: user.username, key: k, value: values[k] ?? "" });
      setSaved(true);
    } catch {
      // shown from save.error
    } finally {
      setBusy(false);
    }
  };
  return (
    <form onSubmit={(e) => void submit(e)} noValidate>
      <Stack gap="sm">
        <Text size="sm" c="dimmed">
          “unlimited”, or a number (a unit may follow, as in 10GB).
        </Text>
        <SimpleGrid cols={{ base: 1, sm: 2, md: 3 }}>
          {PLAN_LIMIT_KEYS.map((k) => (
            <TextInput
              key={k}
              label={PLAN_LIMIT_LABELS[k]}
              value={values[k] ?? ""}
              readOnly={!admin}
              onChange={(e) => {
                const v = e.currentTarget.value;
                setValues((s) => ({ ...s, [k]: v }));
              }}
              error={touched && errors[k]}
            />
          ))}
        </SimpleGrid>
        {admin && (
          <>
            <FormError error={save.error} />
            <Group>
              <Button type="submit" loading={busy} disabled={changed.length === 0}>
                Save limits
              </Button>
              {saved && !busy && (
                <Text size="sm" c="teal">
                  Saved.
                </Text>
              )}
            </Group>
          </>
        )}
      </Stack>
    </form>
  );
}

function AccountSettings({ user }: { user: DetailUser }) {
  const [email, setEmail] = useState(user.email);
  const [level, setLevel] = useState(user.level === "admin" ? "admin" : "reseller");
  const [unowned, setUnowned] = useState(user.allow_unowned_pools === "1");
  const [permissions, setPermissions] = useState((user.permissions ?? []).join(","));
  const [saved, setSaved] = useState(false);
  const [busy, setBusy] = useState(false);
  const save = useSaveUserSetting();
  const changes: [UserSettingKey, string][] = [];
  if (email.trim() !== user.email) changes.push(["email", email]);
  if (level !== user.level) changes.push(["level", level]);
  if (unowned !== (user.allow_unowned_pools === "1")) changes.push(["allow_unowned_pools", unowned ? "1" : "0"]);
  if (permissions.trim() !== (user.permissions ?? []).join(",")) changes.push(["permissions", permissions]);
  const mailErr = userSettingError("email", email);
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    setSaved(false);
    if (mailErr) return;
    setBusy(true);
    try {
      for (const [key, value] of changes) await save.mutateAsync({ name: user.username, key, value });
      setSaved(true);
    } catch {
      // shown from save.error
    } finally {
      setBusy(false);
    }
  };
  return (
    <form onSubmit={(e) => void submit(e)} noValidate>
      <Stack gap="sm" maw={520}>
        <TextInput label="E-mail" type="email" value={email} onChange={(e) => setEmail(e.currentTarget.value)} error={mailErr} />
        <Select
          label="Level"
          data={ACCOUNT_LEVEL_OPTIONS}
          value={level}
          onChange={(v) => v && setLevel(v)}
          allowDeselect={false}
        />
        <Switch label="May use server pools without owner" checked={unowned} onChange={(e) => setUnowned(e.currentTarget.checked)} />
        <TextInput
          label="Permissions"
          description="Comma-separated list."
          value={permissions}
          onChange={(e) => setPermissions(e.currentTarget.value)}
        />
        <FormError error={save.error} />
        <Group>
          <Button type="submit" loading={busy} disabled={changes.length === 0}>
            Save
          </Button>
          {saved && !busy && (
            <Text size="sm" c="teal">
              Saved.
            </Text>
          )}
        </Group>
      </Stack>
    </form>
  );
}

function LoginPassword({ name }: { name: string }) {
  const [password, setPassword] = useState("");
  const [repeat, setRepeat] = useState("");
  const [touched, setTouched] = useState(false);
  const set = useSetLoginPassword();
  const err = password === "" ? "users: password is required" : null;
  const mismatch = repeat !== password ? "The two passwords differ" : null;
  const submit = (e: FormEvent) => {
    e.preventDefault();
    setTouched(true);
    if (err || mismatch) return;
    set.mutate(
      { name, password },
      {
        onSuccess: () => {
          setPassword("");
          setRepeat("");
          setTouched(false);
        },
      },
    );
  };
  return (
    <form onSubmit={submit} noValidate>
      <Stack gap="sm" maw={420}>
        <PasswordInput label="New login password" value={password} onChange={(e) => setPassword(e.currentTarget.value)} error={touched && err} autoComplete="new-password" />
        <PasswordInput label="Repeat" value={repeat} onChange={(e) => setRepeat(e.currentTarget.value)} error={touched && mismatch} autoComplete="new-password" />
        <FormError error={set.error} />
        <Group>
          <Button type="submit" loading={set.isPending}>
            Set password
          </Button>
          {set.isSuccess && (
            <Text size="sm" c="teal">
              The password was set.
            </Text>
          )}
        </Group>
      </Stack>
    </form>
  );
}

function Actions({ user, self, vmCount, onDeleted }: { user: DetailUser; self: boolean; vmCount: number; onDeleted: () => void }) {
  const suspended = user.login_status === "suspended";
  const [dialog, setDialog] = useState<"suspend" | "delete" | null>(null);
  const [vms, setVMs] = useState(false);
  const suspend = useSuspendUser();
  const del = useDeleteUser();
  const close = () => {
    setDialog(null);
    suspend.reset();
    del.reset();
  };
  return (
    <Group gap="xs">
      <Button
        variant="default"
        color={suspended ? undefined : "orange"}
        disabled={self && !suspended}
        title={self && !suspended ? "You cannot suspend your own account" : undefined}
        onClick={() => setDialog("suspend")}
      >
        {suspended ? "Unsuspend" : "Suspend"}
      </Button>
      <Button
        color="red"
        variant="light"
        disabled={self || vmCount > 0}
        title={self ? "You cannot delete your own account" : vmCount > 0 ? "The account has VMs and cannot be deleted" : undefined}
        onClick={() => setDialog("delete")}
      >
        Delete
      </Button>
      <ConfirmDialog
        opened={dialog === "suspend"}
        title={suspended ? `Unsuspend ${user.username}` : `Suspend ${user.username}`}
        confirmLabel={suspended ? "Unsuspend" : "Suspend"}
        danger={!suspended}
        busy={suspend.isPending}
        error={suspend.error}
        onClose={close}
        onConfirm={() => suspend.mutate({ name: user.username, suspend: !suspended, vms }, { onSuccess: close })}
      >
        <Stack gap="xs">
          <Text size="sm">
            {suspended ? `${user.username} will be able to sign in again.` : `${user.username} will no longer be able to sign in.`}
          </Text>
          <Checkbox
            label={suspended ? "Also unsuspend the VMs that were suspended with the account" : "Also suspend the account's VMs (they keep running)"}
            checked={vms}
            onChange={(e) => setVMs(e.currentTarget.checked)}
          />
        </Stack>
      </ConfirmDialog>
      <ConfirmDialog
        opened={dialog === "delete"}
        title={`Delete ${user.username}`}
        confirmLabel="Delete"
        busy={del.isPending}
        error={del.error}
        onClose={close}
        onConfirm={() =>
          del.mutate(user.username, {
            onSuccess: () => {
              close();
              onDeleted();
            },
          })
        }
      >
        Delete the account {user.username} and its plans? This cannot be undone.
      </ConfirmDialog>
    </Group>
  );
}
