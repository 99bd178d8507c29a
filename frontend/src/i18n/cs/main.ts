// Czech texts of the page's shell.
import type { Catalog } from '../i18n';

const cs: Catalog = {
  Workspace: 'Pracovní plocha',
  Overview: 'Přehled',
  'Round up': 'Začínáme',
  History: 'Historie',
  Settings: 'Nastavení',
  Projects: 'Projekty',
  Worktrees: 'Pracovní stromy',
  Templates: 'Šablony',
  'New fenrow': 'Nový fenrow',
  'Template editor': 'Editor šablony',
  Notifications: 'Oznámení',
  Tasks: 'Úkoly',
  Task: 'Úkol',
  Scheduler: 'Plánovač',
  Databases: 'Databáze',
  'New terminal': 'Nový terminál',
  'Loading…': 'Načítání…',
  'Exported {count} rows.': { one: 'Exportován {count} řádek.', few: 'Exportovány {count} řádky.', other: 'Exportováno {count} řádků.' },
  '{count} sessions': { one: '{count} relace', few: '{count} relace', other: '{count} relací' },
  'Keplo could not save the layout state': 'Keplo nemohlo uložit stav rozvržení',
};
export default cs;
