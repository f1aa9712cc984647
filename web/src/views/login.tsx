import { Alert, Anchor, Box, Button, Center, Group, Image, Paper, PasswordInput, Stack, Text, TextInput, Title } from "@mantine/core";
import { useQueryClient } from "@tanstack/react-query";
import { KeyRound, RefreshCw, ShieldCheck, Volume2 } from "lucide-react";
import { useEffect, useRef, useState, type FormEvent } from "react";
import { Navigate, useNavigate, useSearchParams } from "react-router";
import { api, captchaAudioURL, captchaImageURL } from "../api/client";
import { keys } from "../query/keys";
import { setSignInNotice, useSession, useSignInNotice } from "../query/session";
import { backToPassword, initialState, refreshCaptcha, submitCode, submitPassword, type SignInState } from "./login/flow";
import classes from "./login.module.css";

// Only paths of this application may be the target after sign-in.
export function safeNext(raw: string | null): string {
  if (!raw || !raw.startsWith("/") || raw.startsWith("//") || raw.startsWith("/\\")) return "/";
  if (raw.startsWith("/login")) return "/";
  return raw;
}

export default function LoginView() {
  const session = useSession();
  const [params] = useSearchParams();
  const next = safeNext(params.get("next"));
  if (session.data?.authenticated) return <Navigate to={next} replace />;
  return (
    <Center mih="100dvh" p="md" className={classes.page}>
      <Box w="100%" maw={380}>
        <Stack gap={4} mb="lg" align="center">
          <Title order={1} className={classes.brand}>
            Tavrinx
          </Title>
          <Text c="dimmed" size="sm">
            Sign in to the control panel
          </Text>
        </Stack>
        <Paper withBorder shadow="sm" p="lg" radius="md">
          <SignInForm next={next} />
        </Paper>
      </Box>
    </Center>
  );
}

function SignInForm({ next }: { next: string }) {
  const qc = useQueryClient();
  const navigate = useNavigate();
  const notice = useSignInNotice();
  const [state, setState] = useState<SignInState>(initialState);
  const [username, setUsername] = useState("");
  const [password, setPassword] = useState("");
  const [solution, setSolution] = useState("");
  const [code, setCode] = useState("");

  const run = async (step: (s: SignInState) => Promise<SignInState>) => {
    if (state.busy) return;
    const busy = { ...state, busy: true };
    setState(busy);
    const after = await step(busy);
    if (after.step === "done") {
      setSignInNotice(null);
      await qc.invalidateQueries({ queryKey: keys.session });
      navigate(next, { replace: true });
      return;
    }
    if (after.captchaId !== state.captchaId) setSolution("");
    if (after.step === "password" && state.step === "code") setPassword("");
    if (after.step === "code" && after.error) setCode("");
    setState({ ...after, busy: false });
  };

  const onPassword = (e: FormEvent) => {
    e.preventDefault();
    void run((s) => submitPassword(api, s, { username, password, captchaSolution: solution }));
  };
  const onCode = (e: FormEvent) => {
    e.preventDefault();
    void run((s) => submitCode(api, s, code));
  };

  if (state.step === "code") {
    return (
      <form onSubmit={onCode} noValidate aria-label="Two-step verification">
        <Stack gap="md">
          <Group gap="xs" wrap="nowrap">
            <ShieldCheck size={20} aria-hidden />
            <Title order={2} size="h4">
              Two-step verification
            </Title>
          </Group>
          <Text size="sm" c="dimmed">
            Enter the 6-digit code from the authenticator app for <b>{state.pendingUser}</b>.
          </Text>
          {state.error && <ErrorLine text={state.error} />}
          <TextInput
            label="Authentication code"
            name="code"
            value={code}
            onChange={(e) => setCode(e.currentTarget.value)}
            inputMode="numeric"
            autoComplete="one-time-code"
            maxLength={8}
            autoFocus
            required
            classNames={{ input: classes.code }}
          />
          <Button type="submit" loading={state.busy} fullWidth>
            Verify
          </Button>
          <Anchor component="button" type="button" size="sm" onClick={() => setState(backToPassword())}>
            Use another account
          </Anchor>
        </Stack>
      </form>
    );
  }

  return (
    <form onSubmit={onPassword} noValidate aria-label="Sign in">
      <Stack gap="md">
        {notice && !state.error && (
          <Alert color="yellow" variant="light" role="status">
            {notice}
          </Alert>
        )}
        {state.error && <ErrorLine text={state.error} />}
        <TextInput
          label="Username"
          name="username"
          value={username}
          onChange={(e) => setUsername(e.currentTarget.value)}
          autoComplete="username"
          autoCapitalize="none"
          spellCheck={false}
          autoFocus
          required
        />
        <PasswordInput
          label="Password"
          name="password"
          value={password}
          onChange={(e) => setPassword(e.currentTarget.value)}
          autoComplete="current-password"
          required
        />
        {state.captchaRequired && (
          <Captcha
            id={state.captchaId}
            solution={solution}
            onSolution={setSolution}
            onRefresh={() => void run((s) => refreshCaptcha(api, s))}
          />
        )}
        <Button type="submit" loading={state.busy} fullWidth leftSection={<KeyRound size={16} aria-hidden />}>
          Sign in
        </Button>
      </Stack>
    </form>
  );
}

function ErrorLine({ text }: { text: string }) {
  return (
    <Alert color="red" variant="light" role="alert" data-testid="sign-in-error">
      {text}
    </Alert>
  );
}

function Captcha(props: { id: string | null; solution: string; onSolution: (v: string) => void; onRefresh: () => void }) {
  const audio = useRef<HTMLAudioElement | null>(null);
  useEffect(() => () => audio.current?.pause(), []);
  const listen = () => {
    if (!props.id) return;
    audio.current?.pause();
    audio.current = new Audio(captchaAudioURL(props.id));
    void audio.current.play().catch(() => undefined);
  };
  return (
    <Stack gap={6} className={classes.captcha}>
      <Text size="sm" fw={500}>
        Security check
      </Text>
      <Text size="xs" c="dimmed">
        After several failed attempts the panel asks for the digits shown below.
      </Text>
      {props.id ? (
        <Image
          src={captchaImageURL(props.id)}
          alt="Captcha: six digits to type in the field below"
          w={240}
          h={80}
          radius="sm"
          className={classes.captchaImage}
          data-testid="captcha-image"
        />
      ) : (
        <Box w={240} h={80} className={classes.captchaImage} />
      )}
      <Group gap="xs">
        <Button size="xs" variant="default" leftSection={<RefreshCw size={14} aria-hidden />} onClick={props.onRefresh}>
          New picture
        </Button>
        <Button size="xs" variant="default" leftSection={<Volume2 size={14} aria-hidden />} onClick={listen} disabled={!props.id}>
          Listen
        </Button>
      </Group>
      <TextInput
        label="Digits in the picture"
        name="captcha_solution"
        value={props.solution}
        onChange={(e) => props.onSolution(e.currentTarget.value)}
        inputMode="numeric"
        autoComplete="off"
        required
      />
    </Stack>
  );
}
