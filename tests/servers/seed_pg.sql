-- Roles and the database every PostgreSQL test starts from. Tests make
-- their own tables under names with a random suffix.
CREATE ROLE kp_owner LOGIN PASSWORD :'ownerpw';
CREATE ROLE kp_reader LOGIN PASSWORD :'readerpw';
CREATE DATABASE kp_test OWNER kp_owner;
REVOKE CREATE ON DATABASE kp_test FROM PUBLIC;
\connect kp_test
REVOKE CREATE ON SCHEMA public FROM PUBLIC;
ALTER SCHEMA public OWNER TO kp_owner;
SET ROLE kp_owner;
CREATE TABLE public.kp_fixed (id int PRIMARY KEY, name text);
INSERT INTO public.kp_fixed VALUES (1, 'one'), (2, 'two');
GRANT SELECT ON public.kp_fixed TO kp_reader;
