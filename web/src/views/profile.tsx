import { Anchor, Badge, Box, Button, Card, Group, PasswordInput, Progress, SegmentedControl, SimpleGrid, Skeleton, Stack, Tabs, Text, TextInput, Title } from "@mantine/core";
import { ShieldCheck } from "lucide-react";
import { useEffect, useRef, useState, type FormEvent } from "react";
import { Link } from "react-router";
import type { Profile, SessionSecurity } from "../api/types";
import { FormError } from "../components/confirm";
import { FormDialog } from "../components/form-dialog";
import { ErrorState } from "../components/states";
import { codeError, passwordErrors, profileEmailError, safeQrSvg, turnOffProofError, type PasswordForm } from "../forms/profile";
import { useChangePassword, useDisableTwoFactor, useEnableTwoFactor, useProfile, useSetEmail, useSetSessionSecurity, useTwoFactor } from "../query/profile";

export default function ProfileView() {
  const q = useProfile();
  return (
    <Stack gap="md">
      <Title order={1} size="h3">
        Profile
      </Title>
      {q.isPending ? (
        <Skeleton height={200} role="status" aria-label="Loading" />
      ) : q.isError ? (
        <ErrorState error={q.error} what="your profile" onRetry={() => void q.refetch()} />
      ) : (
        <ProfileTabs p={q.data} />
      )}
    </Stack>
  );
}

function ProfileTabs({ p }: { p: Profile }) {
  return (
    <Tabs defaultValue="account" keepMounted={false}>
      <Tabs.List>
        <Tabs.Tab value="account">Account</Tabs.Tab>
        <Tabs.Tab value="security">Sign-in security</Tabs.Tab>
        <Tabs.Tab value="authenticator">Authenticator</Tabs.Tab>
      </Tabs.List>
      <Tabs.Panel value="account" pt="md">
        <Account p={p} />
      </Tabs.Panel>
      <Tabs.Panel value="security" pt="md">
        <Stack gap="xl" maw={520}>
          <SessionSecurityForm current={p.user.session_security} />
          <PasswordChange />
        </Stack>
      </Tabs.Panel>
      <Tabs.Panel value="authenticator" pt="md">
        <Authenticator enabled={p.user.two_factor_enabled} />
      </Tabs.Panel>
    </Tabs>
  );
}

// A limit of 0 means none (the route reads "unlimited" as 0).
function Usage({ label, used, limit, unit }: { label: string; used: number; limit: number; unit: string }) {
  const pct = limit > 0 ? Math.min(100, (used / limit) * 100) : 0;
  return (
    <Box>
      <Group justify="space-between">
        <Text size="sm">{label}</Text>
        <Text size="sm" c="dimmed">
          {used} {limit > 0 ? `of ${limit}` : "(no limit)"} {unit}
        </Text>
      </Group>
      <Progress value={pct} color={pct >= 90 ? "red" : pct >= 75 ? "orange" : "blue"} aria-label={`${label} used`} />
    </Box>
  );
}

function Account({ p }: { p: Profile }) {
  const [email, setEmail] = useState(p.user.email);
  const [touched, setTouched] = useState(false);
  const save = useSetEmail();
  const err = profileEmailError(email);
  const submit = (e: FormEvent) => {
    e.preventDefault();
    setTouched(true);
    if (!err) save.mutate(email.trim());
  };
  const l = p.limits;
  return (
    <Stack gap="md">
      <Card withBorder>
        <SimpleGrid cols={{ base: 1, sm: 3 }}>
          <Box>
            <Text size="xs" c="dimmed">
              Account
            </Text>
            <Group gap="xs">
              <Text fw={500}>{p.user.username}</Text>
              <Badge variant="light">{p.user.level}</Badge>
            </Group>
          </Box>
          <Box>
            <Text size="xs" c="dimmed">
              Last sign-in from another address
            </Text>
            <Text fw={500}>{p.last_login.ip === "N/A" ? p.last_login.date_formatted : `${p.last_login.ip}, ${p.last_login.date_formatted}`}</Text>
          </Box>
          <Box>
            <Text size="xs" c="dimmed">
              API access
            </Text>
            <Anchor component={Link} to="/settings/api-access" size="sm">
              Your API keys
            </Anchor>
          </Box>
        </SimpleGrid>
      </Card>
      {l && (
        <Card withBorder>
          <Text fw={500} mb="sm">
            Usage against your plan
          </Text>
          <Stack gap="sm">
            <Usage label="VMs" used={l.vm_count} limit={Number(l.vm_limit) || 0} unit="" />
            <Usage label="Memory" used={l.memory_used_mb} limit={l.memory_limit_mb} unit="MB" />
            <Usage label="Disk" used={l.disk_used_gb} limit={l.disk_limit_gb} unit="GB" />
            <Usage label="IPv4 addresses" used={l.ipv4_used} limit={Number(l.ipv4_limit) || 0} unit="" />
          </Stack>
        </Card>
      )}
      <form onSubmit={submit} noValidate>
        <Group align="flex-end" maw={520}>
          <TextInput label="E-mail" type="email" value={email} onChange={(e) => setEmail(e.currentTarget.value)} error={touched && err} style={{ flex: 1 }} />
          <Button type="submit" loading={save.isPending} disabled={email.trim() === p.user.email}>
            Save
          </Button>
        </Group>
        <Box mt="xs" maw={520}>
          <FormError error={save.error} />
          {save.isSuccess && (
            <Text size="sm" c="teal">
              Saved.
            </Text>
          )}
        </Box>
      </form>
    </Stack>
  );
}

function SessionSecurityForm({ current }: { current: string }) {
  const [mode, setMode] = useState<SessionSecurity>(current === "strict" || current === "device" ? current : "");
  const save = useSetSessionSecurity();
  return (
    <Stack gap="xs">
      <Text fw={500}>Session protection</Text>
      <SegmentedControl
        data={[
          { value: "", label: "Standard" },
          { value: "strict", label: "Strict" },
          { value: "device", label: "Device" },
        ]}
        value={mode}
        onChange={(v) => setMode(v as SessionSecurity)}
      />
      <FormError error={save.error} />
      <Group>
        <Button onClick={() => save.mutate(mode)} loading={save.isPending} disabled={mode === current}>
          Save
        </Button>
        {save.isSuccess && (
          <Text size="sm" c="teal">
            Saved.
          </Text>
        )}
      </Group>
    </Stack>
  );
}

function PasswordChange() {
  const [f, setF] = useState<PasswordForm>({ current: "", next: "", repeat: "" });
  const [touched, setTouched] = useState(false);
  const change = useChangePassword();
  const errors = touched ? passwordErrors(f) : {};
  const set = (k: keyof PasswordForm) => (e: React.ChangeEvent<HTMLInputElement>) => {
    const v = e.currentTarget.value;
    setF((cur) => ({ ...cur, [k]: v }));
  };
  const submit = (e: FormEvent) => {
    e.preventDefault();
    setTouched(true);
    if (Object.keys(passwordErrors(f)).length > 0) return;
    change.mutate(
      { current: f.current, next: f.next },
      {
        onSuccess: () => {
          setF({ current: "", next: "", repeat: "" });
          setTouched(false);
        },
      },
    );
  };
  return (
    <form onSubmit={submit} noValidate>
      <Stack gap="sm">
        <Text fw={500}>Password</Text>
        <PasswordInput label="Current password" value={f.current} onChange={set("current")} error={errors.current} autoComplete="current-password" />
        <PasswordInput label="New password" description="At least 8 characters." value={f.next} onChange={set("next")} error={errors.next} autoComplete="new-password" />
        <PasswordInput label="Repeat the new password" value={f.repeat} onChange={set("repeat")} error={errors.repeat} autoComplete="new-password" />
        <FormError error={change.error} />
        <Group>
          <Button type="submit" loading={change.isPending}>
            Change password
          </Button>
          {change.isSuccess && (
            <Text size="sm" c="teal">
              Your password was changed.
            </Text>
          )}
        </Group>
      </Stack>
    </form>
  );
}

function QrCode({ svg }: { svg: string }) {
  const box = useRef<HTMLDivElement>(null);
  const [bad, setBad] = useState(false);
  useEffect(() => {
    const el = box.current;
    if (!el) return;
    const safe = safeQrSvg(svg);
    el.replaceChildren(...(safe ? [safe] : []));
    setBad(!safe);
  }, [svg]);
  return (
    <>
      <Box ref={box} role="img" aria-label="QR code for your authenticator app" w={200} h={200} bg="white" data-testid="two-factor-qr" />
      {bad && (
        <Text size="sm" c="red">
          The QR code could not be shown.
        </Text>
      )}
    </>
  );
}

function Authenticator({ enabled }: { enabled: boolean }) {
  const state = useTwoFactor();
  const enable = useEnableTwoFactor();
  const [code, setCode] = useState("");
  const [touched, setTouched] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const on = state.data?.status === "Enabled" || (state.data === undefined && enabled);
  const submit = (e: FormEvent) => {
    e.preventDefault();
    setTouched(true);
    if (codeError(code)) return;
    enable.mutate(code, { onSuccess: () => setCode("") });
  };
  if (state.isPending) return <Skeleton height={240} role="status" aria-label="Loading" />;
  if (state.isError) return <ErrorState error={state.error} what="the authenticator state" onRetry={() => void state.refetch()} />;
  if (on) {
    return (
      <Stack gap="sm" maw={520}>
        <Group gap="xs">
          <ShieldCheck size={20} aria-hidden color="var(--mantine-color-teal-6)" />
          <Text fw={500}>Sign-in asks for a code from your authenticator app.</Text>
        </Group>
        <Group>
          <Button color="red" variant="light" onClick={() => setConfirming(true)}>
            Turn off
          </Button>
        </Group>
        <TurnOffDialog opened={confirming} onClose={() => setConfirming(false)} />
      </Stack>
    );
  }
  return (
    <form onSubmit={submit} noValidate>
      <Stack gap="sm" maw={520}>
        <Text size="sm">Scan the code with an authenticator app, then enter the six-digit code it shows.</Text>
        {state.data.qr_code_svg ? (
          <QrCode svg={state.data.qr_code_svg} />
        ) : (
          <Text size="sm" c="red">
            The panel could not make a QR code. Try again later.
          </Text>
        )}
        <Group align="flex-end">
          <TextInput
            label="Code"
            value={code}
            onChange={(e) => setCode(e.currentTarget.value)}
            error={touched && codeError(code)}
            inputMode="numeric"
            autoComplete="one-time-code"
            w={160}
          />
          <Button type="submit" loading={enable.isPending}>
            Turn on
          </Button>
        </Group>
        <FormError error={enable.error} />
      </Stack>
    </form>
  );
}

// Turning the authenticator off needs the account's password or a code of
// the app: a session alone is not enough.
function TurnOffDialog({ opened, onClose }: { opened: boolean; onClose: () => void }) {
  const disable = useDisableTwoFactor();
  const [kind, setKind] = useState<"password" | "code">("password");
  const [value, setValue] = useState("");
  const [touched, setTouched] = useState(false);
  const err = touched ? turnOffProofError(kind, value) : null;
  const close = () => {
    setValue("");
    setTouched(false);
    disable.reset();
    onClose();
  };
  const submit = () => {
    setTouched(true);
    if (turnOffProofError(kind, value)) return;
    disable.mutate(kind === "password" ? { current_password: value } : { code: value.trim() }, { onSuccess: close });
  };
  return (
    <FormDialog opened={opened} title="Turn off the authenticator" submitLabel="Turn off" danger busy={disable.isPending} error={disable.error} onSubmit={submit} onClose={close}>
      <Text size="sm">Sign-in will ask only for your password. Confirm with your password or a code from the app.</Text>
      <SegmentedControl
        data={[
          { value: "password", label: "Password" },
          { value: "code", label: "Code from the app" },
        ]}
        value={kind}
        onChange={(v) => {
          setKind(v as "password" | "code");
          setValue("");
          setTouched(false);
          disable.reset();
        }}
      />
      {kind === "password" ? (
        <PasswordInput label="Current password" value={value} onChange={(e) => setValue(e.currentTarget.value)} error={err} autoComplete="current-password" data-autofocus />
      ) : (
        <TextInput label="Code" value={value} onChange={(e) => setValue(e.currentTarget.value)} error={err} inputMode="numeric" autoComplete="one-time-code" w={160} data-autofocus />
      )}
    </FormDialog>
  );
}
