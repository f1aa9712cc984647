import { Button, Group, Modal, Stack, type ModalProps } from "@mantine/core";
import type { FormEvent, ReactNode } from "react";
import { FormError } from "./confirm";

// A dialog that holds one form: Enter submits, Escape and Cancel close. The
// route's refusal stands above the buttons, and the dialog stays open while
// the request runs.
export function FormDialog({
  opened = true,
  title,
  size,
  submitLabel,
  danger = false,
  busy,
  error,
  onSubmit,
  onClose,
  children,
}: {
  opened?: boolean;
  title: string;
  size?: ModalProps["size"];
  submitLabel: string;
  danger?: boolean;
  busy: boolean;
  error: unknown;
  onSubmit: () => void;
  onClose: () => void;
  children: ReactNode;
}) {
  const submit = (e: FormEvent) => {
    e.preventDefault();
    onSubmit();
  };
  return (
    <Modal opened={opened} onClose={onClose} title={title} size={size} centered closeButtonProps={{ "aria-label": "Close" }}>
      <form onSubmit={submit} noValidate>
        <Stack gap="sm">
          {children}
          <FormError error={error} />
          <Group justify="flex-end" gap="xs">
            <Button variant="default" onClick={onClose}>
              Cancel
            </Button>
            <Button type="submit" color={danger ? "red" : undefined} loading={busy}>
              {submitLabel}
            </Button>
          </Group>
        </Stack>
      </form>
    </Modal>
  );
}
