import { Avatar, Group, Menu, Title } from '@mantine/core';
import { call } from '../bridge';
import type { User } from '../records';
import { useCommand } from '../useCommand';

export function HeaderBar() {
  const me = useCommand<User | null>('get_me');
  const signOut = () => {
    // A failed sign-out shows nothing; the user stays until get_me is read again.
    call('sign_out').then(
      () => me.reread(),
      () => undefined,
    );
  };
  return (
    <Group justify="space-between" align="center" wrap="nowrap" px="xl" py="sm">
      <Title order={1}>Vorlenix Launcher</Title>
      {me.data && (
        <Menu width={200} shadow="md" position="bottom">
          <Menu.Target>
            {/* A button, so that the menu is also reached by keyboard. */}
            <Avatar component="button" type="button" aria-label={me.data.email} size="md" style={{ cursor: 'pointer', border: 0 }} />
          </Menu.Target>
          <Menu.Dropdown>
            <Menu.Label>{me.data.email}</Menu.Label>
            <Menu.Item onClick={signOut}>SignOut</Menu.Item>
          </Menu.Dropdown>
        </Menu>
      )}
    </Group>
  );
}
