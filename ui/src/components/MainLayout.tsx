import { useState } from 'react';
import { Flex, Tabs } from '@mantine/core';
import { Dialog } from '../Dialog';
import { AboutContent } from './AboutContent';
import { ApplicationList } from './ApplicationList';
import { HeaderBar } from './HeaderBar';

type TabValue = 'applications' | 'about';

export function MainLayout() {
  const [tab, setTab] = useState<TabValue>('applications');
  return (
    <Flex direction="column" h="100vh">
      <HeaderBar />
      <Tabs
        variant="pills"
        orientation="vertical"
        value={tab}
        onChange={(value) => setTab(value === 'about' ? 'about' : 'applications')}
        keepMounted
        mx="sm"
      >
        <Tabs.List>
          <Tabs.Tab value="applications">Applications</Tabs.Tab>
          <Tabs.Tab value="about">About</Tabs.Tab>
        </Tabs.List>
        <Tabs.Panel value="applications">
          <ApplicationList />
        </Tabs.Panel>
      </Tabs>
      <Dialog opened={tab === 'about'} onClose={() => setTab('applications')} title="About" size="lg" centered>
        <AboutContent />
      </Dialog>
    </Flex>
  );
}
